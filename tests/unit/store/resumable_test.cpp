// The store of partial uploads against a real directory: metadata parsing, offsets that are the
// flushed bytes, the lock, expiry and the sweep, the bounds, and finishing by the form's naming.
#include "store/resumable.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/hidden.hpp"
#include "sys/io.hpp"
#include "sys/staged.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using store::PartialStatus;
using store::PartialUpload;
using store::ResumableError;
using store::ResumableStore;

// Gives what the store found into out, and the error when it found none: the shape these tests read.
template <class T>
std::error_code into(sys::Result<T> found, T& out) {
    if (!found) return found.error();
    out = std::move(*found);
    return {};
}

TEST(UploadMetadata, PairsAndMalformedValues) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(store::parseMetadata(""), Pairs{});
    EXPECT_EQ(store::parseMetadata("filename d29ybGQ=,is_confidential"),
              (Pairs{{"filename", "world"}, {"is_confidential", ""}}));
    EXPECT_EQ(store::parseMetadata("a YQ==, b Yg=="), (Pairs{{"a", "a"}, {"b", "b"}}));
    for (const char* bad : {"filename !!", ",a YQ==", "a YQ==,a Yg==", "a  YQ==", "a YQ== x"})
        EXPECT_FALSE(store::parseMetadata(bad)) << bad;
}

class ResumableStoreTest : public fakes::TempDirTest {
protected:
    PartialUpload create(std::uint64_t length, std::string_view metadata = "") {
        PartialUpload upload;
        EXPECT_FALSE(into(ResumableStore(dir).create(length, metadata, store::uploadName(metadata).value()), upload));
        return upload;
    }
    std::string partial(const std::string& name = "") const {
        return dir + "/" + std::string(store::partialDirName) + (name.empty() ? "" : "/" + name);
    }
    std::string failedNaming();
    // Sets an upload's last progress back by the given time.
    void age(const std::string& id, std::chrono::seconds by) const {
        const auto at = fs::last_write_time(partial(id)) - by;
        fs::last_write_time(partial(id), at);
    }
};

TEST_F(ResumableStoreTest, OffsetIsWhatWasWrittenAndSurvivesReopening) {
    PartialUpload upload = create(10, "filename YS50eHQ=");
    ASSERT_TRUE(ResumableStore::isId(upload.id()));
    ASSERT_TRUE(upload.write("hello"));
    ASSERT_FALSE(upload.flush());
    EXPECT_EQ(upload.offset(), 5u);
    const std::string id = upload.id();
    upload = PartialUpload();

    PartialStatus status;
    ASSERT_FALSE(into(ResumableStore(dir).status(id), status));
    EXPECT_EQ(status.offset, 5u);
    EXPECT_EQ(status.length, 10u);
    EXPECT_EQ(status.metadata, "filename YS50eHQ=");
    EXPECT_GT(status.expires, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 23 * 3600);

    PartialUpload again;
    ASSERT_FALSE(into(ResumableStore(dir).open(id), again));
    EXPECT_EQ(again.offset(), 5u);
    EXPECT_FALSE(again.complete());
}

TEST_F(ResumableStoreTest, OneWriterAtATimeAcrossDescriptors) {
    PartialUpload first = create(10);
    PartialUpload second;
    PartialStatus status;
    // The lock is on the file, not in this process: another open of it, as another process's
    // would be, is refused while the first holds it. Its status is told all the same, as far as
    // the device holds it.
    EXPECT_EQ(into(ResumableStore(dir).open(first.id()), second), ResumableError::locked);
    EXPECT_EQ(ResumableStore(dir).remove(first.id()), ResumableError::locked);
    ASSERT_TRUE(first.write("abc"));
    EXPECT_FALSE(into(ResumableStore(dir).status(first.id()), status));
    EXPECT_EQ(status.offset, 3u);
    const std::string id = first.id();
    first = PartialUpload();
    EXPECT_FALSE(into(ResumableStore(dir).open(id), second));

    // A lock held from outside the program refuses too.
    second = PartialUpload();
    const int fd = ::open(partial(id).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(into(ResumableStore(dir).open(id), second), ResumableError::locked);
    ::close(fd);
}

TEST_F(ResumableStoreTest, UnknownMalformedRemovedAndExpiredAreNotFound) {
    PartialUpload upload;
    ResumableStore store(dir);
    EXPECT_EQ(into(store.open("0123456789abcdef0123456789abcdef"), upload), ResumableError::notFound);
    EXPECT_EQ(into(store.open("../paste.txt"), upload), ResumableError::notFound);

    std::string removed = create(4).id();
    ASSERT_FALSE(store.remove(removed));
    EXPECT_EQ(into(store.open(removed), upload), ResumableError::notFound);

    std::string old = create(4).id();
    age(old, limits::ResumableLimits{}.lifetime + std::chrono::seconds(60));
    EXPECT_EQ(into(store.open(old), upload), ResumableError::notFound);
    EXPECT_FALSE(fs::exists(partial(old)));
    EXPECT_FALSE(fs::exists(partial(old + ".info")));
}

TEST_F(ResumableStoreTest, SweepRemovesTheExpiredAndHalfMadeKeepsTheYoungAndHeld) {
    const std::string young = create(4).id();
    const std::string old = create(4).id();
    PartialUpload held = create(4);
    age(old, limits::ResumableLimits{}.lifetime + std::chrono::seconds(60));
    age(held.id(), limits::ResumableLimits{}.lifetime + std::chrono::seconds(60));
    // What a crash leaves: data without metadata, metadata without data.
    write(std::string(store::partialDirName) + "/" + std::string(32, 'a'), "x");
    write(std::string(store::partialDirName) + "/" + std::string(32, 'b') + ".info", "4\n\n");

    EXPECT_EQ(ResumableStore(dir).sweep(), 1);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(partial())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{young, young + ".info", held.id(), held.id() + ".info"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST_F(ResumableStoreTest, BoundsOnCountAndSpace) {
    PartialUpload upload;
    // More than the device has free is refused before anything is made.
    EXPECT_EQ(
        into(ResumableStore(dir).create(std::uint64_t{1} << 60, "", *store::StorableName::from("upload")), upload),
        ResumableError::noSpace);
    for (std::size_t i = 0; i < limits::ResumableLimits{}.maxPartial; ++i) create(1);
    EXPECT_EQ(into(ResumableStore(dir).create(1, "", *store::StorableName::from("upload")), upload),
              ResumableError::tooMany);
    // A finished upload no longer counts.
    std::string id;
    for (auto& e : fs::directory_iterator(partial()))
        if (ResumableStore::isId(e.path().filename().string())) id = e.path().filename().string();
    ASSERT_FALSE(into(ResumableStore(dir).open(id), upload));
    ASSERT_TRUE(upload.write("x"));
    ASSERT_FALSE(upload.flush());
    std::string name;
    ASSERT_FALSE(upload.finish(name));
    EXPECT_FALSE(into(ResumableStore(dir).create(1, "", *store::StorableName::from("upload")), upload));
}

TEST_F(ResumableStoreTest, FinishNamesLikeAFormUpload) {
    struct Case {
        std::string metadata;
        std::string stored;
    };
    write("taken.txt", "old");
    const std::vector<Case> cases = {
        {"filename YS50eHQ=", "a.txt"},                                // a.txt
        {"filename YS50eHQ=", "a-1.txt"},                              // a.txt again: numbered
        {"filename dGFrZW4udHh0", "taken-1.txt"},                      // taken.txt: never replaced
        {"filename Li4vZGlyL2IudHh0", "b.txt"},                        // ../dir/b.txt: its last element
        {"", "upload"},                                                // no name
        {"filename LmRyb3B3ZWxsLXBhcnRpYWw=", "-1.dropwell-partial"},  // the hidden place's own name
    };
    for (const auto& c : cases) {
        PartialUpload upload = create(3, c.metadata);
        ASSERT_TRUE(upload.write("abc"));
        ASSERT_FALSE(upload.flush());
        ASSERT_TRUE(upload.complete());
        const std::string id = upload.id();
        std::string stored;
        ASSERT_FALSE(upload.finish(stored)) << c.metadata;
        EXPECT_EQ(stored, c.stored) << c.metadata;
        EXPECT_EQ(read(stored), "abc") << c.metadata;
        // Only the record stays, which says where the file went.
        PartialUpload record;
        ASSERT_FALSE(into(ResumableStore(dir).open(id), record)) << c.metadata;
        EXPECT_TRUE(record.finished());
        EXPECT_EQ(record.storedAs(), c.stored);
        EXPECT_FALSE(fs::exists(partial(id)));
    }
    EXPECT_EQ(read("taken.txt"), "old");
}

// A whole upload of "xy" named x.bin whose naming failed, as a failing device makes it fail: its
// id. The upload must stay whole and in place, to be finished by a later request.
std::string ResumableStoreTest::failedNaming() {
    PartialUpload upload = create(2, "filename eC5iaW4=");
    EXPECT_TRUE(upload.write("xy"));
    EXPECT_FALSE(upload.flush());
    sys::seam::setHook([](sys::seam::Call call, int) {
        return call == sys::seam::Call::publish ? std::make_error_code(std::errc::io_error) : std::error_code{};
    });
    std::string stored;
    EXPECT_TRUE(upload.finish(stored));
    sys::seam::setHook(nullptr);
    EXPECT_FALSE(fs::exists(dir + "/x.bin"));
    return upload.id();
}

// The next PATCH (an open, then a finish) names it.
TEST_F(ResumableStoreTest, FailedNamingKeepsTheUpload) {
    const std::string id = failedNaming();
    PartialUpload again;
    ASSERT_FALSE(into(ResumableStore(dir).open(id), again));
    EXPECT_TRUE(again.complete());
    std::string stored;
    ASSERT_FALSE(again.finish(stored));
    EXPECT_EQ(read("x.bin"), "xy");
}

// So does a status request: the client it tells that the upload is whole takes it for stored,
// and sends nothing more.
TEST_F(ResumableStoreTest, StatusNamesAWholeUnnamedUpload) {
    const std::string id = failedNaming();
    PartialStatus status;
    ASSERT_FALSE(into(ResumableStore(dir).status(id), status));
    EXPECT_EQ(status.offset, 2u);
    EXPECT_EQ(status.storedAs, "x.bin");
    EXPECT_EQ(read("x.bin"), "xy");
}

TEST(UploadName, TheLastElementOfTheFilenameOrNothingForANameNoFileCanHave) {
    const struct {
        std::string metadata;
        std::optional<std::string> name;
    } cases[] = {
        {"filename YS50eHQ=", "a.txt"},  {"filename Li4vZGlyL2IudHh0,type dGV4dA==", "b.txt"},  // ../dir/b.txt
        {"type dGV4dA==", "upload"},     {"", "upload"},
        {"filename YQBi", std::nullopt},                                                  // "a", NUL, "b"
        {"filename !!", std::nullopt},   {"filename YQ==,,type dGV4dA==", std::nullopt},  // an empty key
    };
    for (const auto& c : cases) EXPECT_EQ(store::uploadName(c.metadata), c.name) << c.metadata;
}

// A finished upload keeps a record of where it went: told as whole, opened as whole, its address
// forgotten (never its file) when removed or once its time has passed.
TEST_F(ResumableStoreTest, AFinishedUploadIsToldWholeUntilForgotten) {
    std::vector<std::string> ids;
    for (const char* name : {"ZG9uZS50eHQ=", "ZG9uZS50eHQ="}) {  // done.txt, twice
        PartialUpload upload = create(3, std::string("filename ") + name);
        ASSERT_TRUE(upload.write("abc"));
        ASSERT_FALSE(upload.flush());
        std::string stored;
        ASSERT_FALSE(upload.finish(stored));
        ids.push_back(upload.id());
    }
    ResumableStore store(dir);
    PartialStatus status;
    ASSERT_FALSE(into(store.status(ids[1]), status));
    EXPECT_EQ(status.offset, 3u);
    EXPECT_EQ(status.length, 3u);
    EXPECT_EQ(status.metadata, "filename ZG9uZS50eHQ=");
    EXPECT_EQ(status.storedAs, "done-1.txt");
    PartialUpload upload;
    ASSERT_FALSE(into(store.open(ids[1]), upload));
    EXPECT_TRUE(upload.finished() && upload.complete());
    EXPECT_FALSE(upload.write("more"));
    EXPECT_FALSE(upload.flush());
    std::string stored;
    ASSERT_FALSE(upload.finish(stored));
    EXPECT_EQ(stored, "done-1.txt");
    // Finishing it again named nothing more.
    EXPECT_EQ(entries(), (std::vector<std::string>{std::string(store::partialDirName), "done-1.txt", "done.txt"}));
    // A finished upload waits for nothing: it counts against no bound.
    for (std::size_t i = 0; i < limits::ResumableLimits{}.maxPartial; ++i) create(1);

    ASSERT_FALSE(store.remove(ids[1]));
    EXPECT_EQ(into(store.status(ids[1]), status), ResumableError::notFound);
    EXPECT_EQ(read("done-1.txt"), "abc");

    // Once as long has passed as an unfinished one lives, the address is gone; so is its record.
    const std::string record = partial(ids[0] + ".info");
    fs::last_write_time(record,
                        fs::last_write_time(record) - limits::ResumableLimits{}.lifetime - std::chrono::seconds(60));
    EXPECT_EQ(store.sweep(), 1);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(into(store.open(ids[0]), upload), ResumableError::notFound);
    EXPECT_EQ(read("done.txt"), "abc");
}

// A directory flush that fails once the file is named takes the name back: the data goes back to
// its place, still the upload's, and the next finish (a PATCH's or a status request's) names it once.
TEST_F(ResumableStoreTest, AFailedDirectoryFlushAtTheEndPutsTheDataBack) {
    for (bool byStatus : {false, true}) {
        SCOPED_TRACE(byStatus ? "status" : "finish");
        PartialUpload upload = create(4, "filename ZW5kLmJpbg==");  // end.bin
        ASSERT_TRUE(upload.write("abcd"));
        ASSERT_FALSE(upload.flush());
        const std::string id = upload.id();
        sys::seam::setHook([](sys::seam::Call call, int) {
            return call == sys::seam::Call::flushDirectory ? std::make_error_code(std::errc::io_error)
                                                           : std::error_code{};
        });
        std::string stored;
        PartialStatus status;
        if (byStatus) upload = PartialUpload();
        const std::error_code failed = byStatus ? into(ResumableStore(dir).status(id), status) : upload.finish(stored);
        sys::seam::setHook(nullptr);
        EXPECT_TRUE(failed);
        EXPECT_EQ(entries(), std::vector<std::string>{std::string(store::partialDirName)});
        EXPECT_EQ(std::filesystem::file_size(partial(id)), 4u);
        upload = PartialUpload();

        ASSERT_FALSE(into(ResumableStore(dir).status(id), status));
        EXPECT_EQ(status.offset, 4u);
        EXPECT_EQ(status.storedAs, "end.bin");
        EXPECT_EQ(read("end.bin"), "abcd");
        ASSERT_FALSE(into(ResumableStore(dir).status(id), status));
        EXPECT_EQ(status.storedAs, "end.bin");
        EXPECT_EQ(entries(), (std::vector<std::string>{std::string(store::partialDirName), "end.bin"}));
        fs::remove(dir + "/end.bin");
    }
}

// Bytes whose flush failed are not counted, whatever a later flush reports: the offset goes back
// to the last good flush, for the client to send them again.
TEST_F(ResumableStoreTest, BytesWhoseFlushFailedAreNotCounted) {
    PartialUpload upload = create(10);
    ASSERT_TRUE(upload.write("abc"));
    ASSERT_FALSE(upload.flush());
    ASSERT_TRUE(upload.write("defg"));
    sys::seam::setHook([](sys::seam::Call call, int) {
        return call == sys::seam::Call::flushData ? std::make_error_code(std::errc::io_error) : std::error_code{};
    });
    EXPECT_TRUE(upload.flush());
    sys::seam::setHook(nullptr);
    EXPECT_EQ(upload.offset(), 3u);
    EXPECT_FALSE(upload.write("h"));  // nothing more in this request
    const std::string id = upload.id();
    upload = PartialUpload();

    PartialStatus status;
    ASSERT_FALSE(into(ResumableStore(dir).status(id), status));
    EXPECT_EQ(status.offset, 3u);
    ASSERT_FALSE(into(ResumableStore(dir).open(id), upload));
    EXPECT_EQ(upload.offset(), 3u);
    ASSERT_TRUE(upload.write("defghij"));
    ASSERT_FALSE(upload.flush());
    EXPECT_TRUE(upload.complete());
}

// A record written before records held a state and a name: the upload goes on, and is named
// from its metadata.
TEST_F(ResumableStoreTest, ARecordOfTheLengthAndMetadataAloneStillServes) {
    const std::string id(32, 'c');
    fs::create_directory(partial());
    write(std::string(store::partialDirName) + "/" + id, "ab");
    write(std::string(store::partialDirName) + "/" + id + ".info", "3\nfilename b2xkLnR4dA==\n");  // old.txt
    PartialUpload upload;
    ASSERT_FALSE(into(ResumableStore(dir).open(id), upload));
    EXPECT_EQ(upload.offset(), 2u);
    ASSERT_TRUE(upload.write("c"));
    ASSERT_FALSE(upload.flush());
    std::string stored;
    ASSERT_FALSE(upload.finish(stored));
    EXPECT_EQ(read("old.txt"), "abc");
}

}  // namespace
