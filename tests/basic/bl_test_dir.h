#pragma once
// A temporary directory owned by one test: created empty, removed with everything in it when the test ends
// (also when it fails).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bl_test {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bl_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Places a built program at `to` for a test installation. A hard link shares the file's blocks (a sanitizer
// build of a program is ~100 MB, and every end-to-end test installs one or more); the program still takes `to`
// for its own path. A copy is made where no link can be (another file system). The test must not change the
// file it placed.
inline void PlaceProgram(const std::string& from, const std::string& to) {
    std::error_code no_link;
    std::filesystem::create_hard_link(from, to, no_link);
    if (no_link) std::filesystem::copy_file(from, to);
}

// Restores the working directory when the test ends.
class CurrentDirGuard {
  public:
    CurrentDirGuard() : saved_(std::filesystem::current_path()) {}
    ~CurrentDirGuard() {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }

  private:
    std::filesystem::path saved_;
};

}  // namespace bl_test
