// Directory reading against a real directory.
#include "sys/dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "sys/fd.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir : public fakes::TempDirTest {};

using ReadEntries = TempDir;

// Every entry comes back once, whatever bytes its name holds, with its own type (a link as a link),
// also when the names take several reads of the buffer, and again when the same descriptor is
// read a second time.
TEST_F(ReadEntries, EveryNameAndTypeOnce) {
    std::map<std::string, sys::EntryType> want = {
        {"plain.txt", sys::EntryType::regular},
        {"new\nline", sys::EntryType::regular},
        {std::string("\xff\xfe bytes"), sys::EntryType::regular},
        {"%20 -dash", sys::EntryType::regular},
        {std::string(255, 'n'), sys::EntryType::regular},
        {"sub", sys::EntryType::directory},
        {"link-to-sub", sys::EntryType::symlink},
        {"fifo", sys::EntryType::other},
    };
    for (int i = 0; i < 400; ++i) want[std::string(120, 'a') + std::to_string(i)] = sys::EntryType::regular;
    for (const auto& [name, type] : want)
        if (type == sys::EntryType::regular) write(name, "");
    fs::create_directory(dir + "/sub");
    fs::create_directory_symlink("sub", dir + "/link-to-sub");
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

    sys::Fd fd = sys::openDirectory(dir.c_str());
    ASSERT_TRUE(fd.valid());
    for (int pass = 0; pass < 2; ++pass) {
        std::map<std::string, sys::EntryType> got;
        std::size_t calls = 0;
        auto error = sys::readEntries(fd.get(), sys::Types::resolved, [&](std::string_view name, sys::EntryType type) {
            ++calls;
            got.emplace(std::string(name), type);
        });
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(calls, want.size()) << "pass " << pass;
        EXPECT_TRUE(got == want) << "pass " << pass;
    }
}

}  // namespace
