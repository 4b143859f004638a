// Installing a verified build in place of the program file.

#include "updater/update.hpp"

#include "platform/platform.hpp"
#include "talvane/console.hpp"
#include "talvane/text.hpp"

#include <fstream>
#include <mutex>
#include <string>

namespace talvane::updater {

namespace fs = std::filesystem;

namespace {

std::error_code rename_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

bool write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

Result<void> swap_in(std::string_view bytes, std::string_view expected_digest, const Result<fs::path>& program_path,
                     std::uint64_t pid, const RenameFile& rename_hook) {
    // Two update tasks would share one staging name; one swap at a time.
    static std::mutex swap_mutex;
    std::lock_guard lock(swap_mutex);
    const RenameFile rename = rename_hook ? rename_hook : RenameFile(rename_file);

    // The digest text is not trimmed here: white space round it fails this check.
    const std::string computed = sha256_hex(bytes);
    if (!text::iequals_ascii(expected_digest, computed))
        return Error{"Binary swap aborted: SHA-256 digest mismatch. Expected: " + std::string(expected_digest) +
                     ", Got: " + computed};
    if (!program_path) return wrap("Failed to resolve current running executable path", program_path.error());
    const fs::path& program = *program_path;
    if (!program.has_parent_path()) return Error{"Cannot determine parent directory of current executable"};
    const fs::path directory = program.parent_path();

    const fs::path staging = directory / (".update_new_" + std::to_string(pid) + ".tmp");
    if (!write_file(staging, bytes)) return Error{"Failed to write new binary to staging path"};
    // The new build gets the program file's mode, or the next start could not execute it.
    std::error_code mode_ec;
    if (const auto program_status = fs::status(program, mode_ec); !mode_ec) {
        fs::permissions(staging, program_status.permissions(), fs::perm_options::replace, mode_ec);
        if (mode_ec) return Error{"Failed to write new binary to staging path"};
    }

    // "{name}.old", or "app.old" for a name that is missing or not UTF-8.
    const fs::path name = program.filename();
    const std::u8string name_utf8 = name.u8string();
    const bool usable_name =
        !name.empty() &&
        text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(name_utf8.data()), name_utf8.size()));
    const fs::path old = directory / (usable_name ? fs::path(name) += ".old" : fs::path("app.old"));
    std::error_code ec;
    // Only a file is removed; whatever else stands there makes the rename below fail.
    if (const auto old_status = fs::symlink_status(old, ec); fs::exists(old_status) && !fs::is_directory(old_status))
        fs::remove(old, ec);

    if (const auto aside_error = rename(program, old))
        return wrap("Failed to rename currently running executable to .old", Error{aside_error.message()});
    if (const auto swap_error = rename(staging, program)) {
        (void)rename(old, program);
        fs::remove(staging, ec);
        return Error{"Failed to swap new binary into place, rolled back: " + swap_error.message()};
    }
    console::out_line("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + program.string());
    return {};
}

}  // namespace

Result<void> apply_update(std::string_view bytes, std::string_view expected_digest) {
    return swap_in(bytes, expected_digest, platform::executable_path(), platform::process_id(), {});
}

Result<void> apply_update(std::string_view bytes, std::string_view expected_digest, const fs::path& program_path,
                          std::uint64_t pid, const RenameFile& rename) {
    return swap_in(bytes, expected_digest, Result<fs::path>(boost::system::in_place_value, program_path), pid,
                   rename);
}

}  // namespace talvane::updater
