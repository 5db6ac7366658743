// The small files a loop keeps: what is kept at all, the bound on their memory and which go first.
#include "files/smallfiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "temp_dir.hpp"

namespace {

class SmallFilesTest : public fakes::TempDirTest {
protected:
    // Writes a file of size bytes at name and keeps it, as read at `before`.
    void keep(files::SmallFiles& kept, const std::string& name, std::size_t size,
              std::chrono::system_clock::time_point before = later) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << std::string(size, 'x');
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        auto file = std::make_shared<files::SmallFile>();
        file->bytes.assign(size, 'x');
        kept.keep(path, std::move(file), st, before);
    }
    bool has(files::SmallFiles& kept, const std::string& name) { return kept.find(dir + "/" + name) != nullptr; }

    // Long after any file of the test was written.
    static inline const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
};

TEST_F(SmallFilesTest, KeepsOnlySettledFilesUpToTheLargestSize) {
    files::SmallFiles kept;
    keep(kept, "settled", 100);
    keep(kept, "largest", files::SmallFiles::largestFile);
    keep(kept, "too-large", files::SmallFiles::largestFile + 1);
    keep(kept, "fresh", 100, std::chrono::system_clock::now() + files::SmallFiles::settle / 2);
    EXPECT_TRUE(has(kept, "settled"));
    EXPECT_TRUE(has(kept, "largest"));
    EXPECT_FALSE(has(kept, "too-large"));
    EXPECT_FALSE(has(kept, "fresh"));
    EXPECT_EQ(kept.count(), 2u);
}

// Beyond its limit the least recently used entry goes first; a file larger than the limit is not
// kept at all, and pushes nothing out.
TEST_F(SmallFilesTest, StaysWithinItsLimitLeastRecentlyUsedOutFirst) {
    constexpr std::size_t limit = 10000;
    files::SmallFiles kept(limit);
    keep(kept, "a", 3000);
    keep(kept, "b", 3000);
    ASSERT_TRUE(has(kept, "a"));  // now used more recently than b
    keep(kept, "c", 3000);
    EXPECT_FALSE(has(kept, "b"));
    EXPECT_TRUE(has(kept, "a"));
    EXPECT_TRUE(has(kept, "c"));
    EXPECT_LE(kept.used(), limit);
    keep(kept, "huge", limit);
    EXPECT_FALSE(has(kept, "huge"));
    EXPECT_EQ(kept.count(), 2u);
    // Kept again, an entry replaces the one it had.
    keep(kept, "a", 2000);
    EXPECT_EQ(kept.find(dir + "/a")->bytes.size(), 2000u);
    EXPECT_EQ(kept.count(), 2u);
}

}  // namespace
