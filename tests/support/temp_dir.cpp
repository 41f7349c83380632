/*
 * Creates a uniquely named folder under the system temporary directory when constructed, and
 * removes it with all its contents when destroyed.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relaypanel-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX inside the buffer, so after success pattern holds the
    // real folder name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every call passes an error_code, so the destructor never throws and any failure is ignored.
    std::error_code ec;
    // A test may have made a folder read-only; give the rights back before removing.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}
