// Stored-file naming, and storing a request's batch of files, against a real directory.
#include "store/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "memory_exchange.hpp"
#include "sys/io.hpp"
#include "sys/staged.hpp"
#include "sys/unnamed.hpp"
#include "temp_dir.hpp"
#include "text/path.hpp"
#include "web/endpoints.hpp"
#include "web/page.hpp"

namespace {

namespace fs = std::filesystem;

TEST(UploadNaming, BaseStemAndNumbers) {
    struct Case {
        std::string name, base, numbered;
    };
    const std::vector<Case> cases = {
        {"photo.jpg", "photo.jpg", "photo-1.jpg"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar-1.gz"},
        {"README", "README", "README-1"},
        {".profile", ".profile", "-1.profile"},
        {"notes.", "notes.", "notes-1."},
        {"dir/sub/a.txt", "a.txt", "a-1.txt"},
        {"dir/sub/", "sub", "sub-1"},
        {"C:\\tmp\\a.txt", "C:\\tmp\\a.txt", "C:\\tmp\\a-1.txt"},
        {"///", "/", "/-1"},
        {".", ".", "-1."},
        {"..", "..", ".-1."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lastElement(c.name), c.base) << c.name;
        EXPECT_EQ(store::storedName(text::lastElement(c.name), 1), c.numbered) << c.name;
    }
}

// A name as it enters the store: one a file can have.
store::StorableName named(std::string_view sent) {
    return store::StorableName::from(sent).value();
}

// The name decided where it enters: the last element, nothing with a NUL.
TEST(UploadNaming, AStorableNameIsTheLastElementWithoutNul) {
    const struct {
        std::string sent;
        std::optional<std::string> base;
    } cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"dir/sub/a.txt", "a.txt"},
        {"dir/sub/", "sub"},
        {"///", "/"},
        {"", ""},
        {std::string("nul\0tail.txt", 12), std::nullopt},
        {std::string("a\0/b.txt", 8), "b.txt"},  // the NUL is in an element that is not kept
    };
    for (const auto& c : cases) {
        const auto name = store::StorableName::from(c.sent);
        EXPECT_EQ(name.has_value(), c.base.has_value()) << c.sent;
        if (name && c.base) EXPECT_EQ(name->base(), *c.base) << c.sent;
    }
    // Its candidates are the numbered, shortened names.
    const std::string longName = std::string(300, 'M') + ".jpg";
    EXPECT_EQ(named(longName).candidate(1), store::storedName(longName, 1));
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Every name fits the file system: a long stem loses its end, before a whole character, and the
// extension and the number stay.
TEST(UploadNaming, LongNamesAreShortenedToFit) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    const std::string e = "\xC3\xA9";              // 2 bytes
    struct Case {
        std::string name;
        int n;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"archive.tar.gz", 12, "archive.tar-12.gz"},
        {"image.jpg", 999, "image-999.jpg"},
        {"image.jpg", 1000, "image-1000.jpg"},
        {"image.jpg", 123456, "image-123456.jpg"},
        {repeat("M", 255), 0, repeat("M", 255)},
        {repeat("M", 300), 0, repeat("M", 255)},
        {repeat("M", 300), 1, repeat("M", 253) + "-1"},
        {repeat("M", 251) + ".jpg", 0, repeat("M", 251) + ".jpg"},
        {repeat("M", 251) + ".jpg", 1, repeat("M", 249) + "-1.jpg"},
        {repeat("M", 300) + ".jpg", 0, repeat("M", 251) + ".jpg"},
        {repeat("M", 300) + ".jpg", 1000, repeat("M", 246) + "-1000.jpg"},
        // 70 emoji are 280 bytes: 62 of them (248 bytes) fit before ".jpg", with or without "-1".
        {repeat(emoji, 70) + ".jpg", 0, repeat(emoji, 62) + ".jpg"},
        {repeat(emoji, 70) + ".jpg", 1, repeat(emoji, 62) + "-1.jpg"},
        {repeat(emoji, 70) + ".jpg", 100, repeat(emoji, 61) + "-100.jpg"},
        {repeat(e, 200), 0, repeat(e, 127)},
        {repeat(e, 200), 10, repeat(e, 126) + "-10"},
        // An extension too long to keep is cut like a stem.
        {"." + repeat("x", 300), 0, "." + repeat("x", 254)},
        {"." + repeat("x", 300), 2, "." + repeat("x", 252) + "-2"},
    };
    for (const auto& c : cases) {
        std::string stored = store::storedName(c.name, c.n);
        EXPECT_EQ(stored, c.stored) << c.name.size() << " bytes, n = " << c.n;
        EXPECT_LE(stored.size(), store::nameMax);
    }
}

class SaveUpload : public fakes::TempDirTest {
protected:
    void SetUp() override {
        fakes::TempDirTest::SetUp();
        ASSERT_FALSE(batch.open(dir));
    }
    void TearDown() override {
        sys::UnnamedFile::setUnavailable(false);
        store::DescriptorShare::setBudget(-1);
        fakes::TempDirTest::TearDown();
    }
    // Stores one file through a batch of its own, as a request of one file does.
    std::error_code save(const std::string& name, const std::string& content) {
        store::UploadBatch own;
        if (auto error = own.open(dir)) return error;
        // As the form's reader does: a name no file can have refuses the request.
        if (auto stored = store::StorableName::from(name))
            own.add(std::move(*stored));
        else
            own.refuse(std::make_error_code(std::errc::invalid_argument));
        own.append(content);
        return own.storeAll();
    }

    store::UploadBatch batch;
};

TEST_F(SaveUpload, CollisionsTakeTheFirstFreeNumber) {
    EXPECT_FALSE(save("a.txt", "one"));
    EXPECT_FALSE(save("a.txt", "two"));
    EXPECT_FALSE(save("x/a.txt", "three"));
    EXPECT_EQ(read("a.txt"), "one");
    EXPECT_EQ(read("a-1.txt"), "two");
    EXPECT_EQ(read("a-2.txt"), "three");

    // A gap is filled before higher numbers.
    fs::remove(dir + "/a-1.txt");
    EXPECT_FALSE(save("a.txt", "four"));
    EXPECT_EQ(read("a-1.txt"), "four");

    // Without the plain name, the plain name is used.
    fs::remove(dir + "/a.txt");
    EXPECT_FALSE(save("a.txt", "five"));
    EXPECT_EQ(read("a.txt"), "five");

    struct stat st {};
    ASSERT_EQ(::stat((dir + "/a.txt").c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SaveUpload, DirectoriesAndLinksCountAsTaken) {
    fs::create_directory(dir + "/photos");
    fs::create_symlink("/tmp/dropwell-nowhere-target", dir + "/ghost");
    fs::create_symlink(dir + "/photos", dir + "/link");
    EXPECT_FALSE(save("photos", "p"));
    EXPECT_FALSE(save("ghost", "g"));
    EXPECT_FALSE(save("link", "l"));
    EXPECT_EQ(read("photos-1"), "p");
    EXPECT_EQ(read("ghost-1"), "g");
    EXPECT_EQ(read("link-1"), "l");
    EXPECT_FALSE(fs::exists("/tmp/dropwell-nowhere-target"));
    EXPECT_TRUE(fs::is_empty(dir + "/photos"));
}

TEST_F(SaveUpload, NamesOfTheDirectoryItselfAndOfTemporaries) {
    EXPECT_FALSE(save(".", "dot"));
    EXPECT_FALSE(save("..", "dotdot"));
    EXPECT_FALSE(save("/", "slash"));
    EXPECT_FALSE(save("", "empty"));
    // A name of the temporary pattern would be hidden and removed at the next start: never used.
    EXPECT_FALSE(save(".dropwell-tmp-0123456789abcdef", "tmp"));
    EXPECT_EQ(read("-1."), "dot");
    EXPECT_EQ(read(".-1."), "dotdot");
    EXPECT_EQ(read("-1"), "slash");
    EXPECT_EQ(read("-1.dropwell-tmp-0123456789abcdef"), "tmp");
    EXPECT_EQ(entries(), (std::vector<std::string>{"-1", "-1.", "-1.dropwell-tmp-0123456789abcdef", "-2", ".-1."}));
}

// Numbering goes on past 999, and a name too long for the file system is shortened, its numbered
// names too: every upload is stored, and nothing is replaced.
TEST_F(SaveUpload, EveryNameIsStored) {
    EXPECT_FALSE(save("f", ""));
    for (int n = 1; n <= 999; ++n) std::ofstream(dir + "/f-" + std::to_string(n)) << n;
    EXPECT_FALSE(save("f", "1000th"));
    EXPECT_FALSE(save("f", "1001st"));
    EXPECT_EQ(read("f-1000"), "1000th");
    EXPECT_EQ(read("f-1001"), "1001st");
    EXPECT_EQ(read("f-999"), "999");
    EXPECT_EQ(entries().size(), 1002u);

    const std::string emoji = repeat("\xF0\x9F\x98\x80", 70) + ".jpg";
    for (const auto& name : {repeat("M", 300), repeat("M", 255), emoji}) {
        EXPECT_FALSE(save(name, "first"));
        EXPECT_FALSE(save(name, "second"));
        EXPECT_EQ(read(store::storedName(name, 0)), "first");
        EXPECT_EQ(read(store::storedName(name, 1)), "second");
    }
}

// Where the budget runs out, files share the spool as byte ranges; each comes out whole under its
// own name, in order, with repeated names numbered.
TEST_F(SaveUpload, FilesOfOneRequestSharingTheSpool) {
    for (long budget : {0L, 3L}) {
        SCOPED_TRACE(budget);
        store::DescriptorShare::setBudget(budget);
        store::UploadBatch batch;
        ASSERT_FALSE(batch.open(dir));
        std::vector<std::pair<std::string, std::string>> sent;  // name, content
        for (int i = 0; i < 12; ++i)
            sent.emplace_back(i % 3 == 0 ? "same.bin" : "f" + std::to_string(i),
                              std::string(static_cast<std::size_t>(i) * 7919 % 70000, static_cast<char>('a' + i)));
        for (const auto& [name, content] : sent) {
            batch.add(named(name));
            for (std::size_t at = 0; at < content.size(); at += 4096) batch.append(content.substr(at, 4096));
        }
        for (std::size_t i = 0; i < batch.files().size(); ++i)
            EXPECT_FALSE(batch.saveUpload(i)) << batch.files()[i].name.base();
        EXPECT_FALSE(batch.finish());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            std::string stored = sent[i].first;
            if (i % 3 == 0) stored = i == 0 ? "same.bin" : "same-" + std::to_string(i / 3) + ".bin";
            EXPECT_EQ(read(stored), sent[i].second) << stored;
        }
        EXPECT_EQ(entries().size(), sent.size());
        for (const auto& e : entries()) fs::remove(dir + "/" + e);
    }
}

// Where the file system has no unnamed files, contents wait under temporary names and move to
// their final names: the same names, nothing replaced or followed, and no temporary left.
TEST_F(SaveUpload, WithoutUnnamedFiles) {
    sys::UnnamedFile::setUnavailable(true);
    fs::create_symlink("/tmp/dropwell-nowhere-target", dir + "/m.txt");
    write("m-1.txt", "there first");
    store::DescriptorShare::setBudget(1);
    {
        store::UploadBatch batch;
        ASSERT_FALSE(batch.open(dir));
        for (const char* content : {"one", "two", "three", "four"}) {
            batch.add(named("m.txt"));
            batch.append(content);
        }
        for (std::size_t i = 0; i < batch.files().size(); ++i) EXPECT_FALSE(batch.saveUpload(i));
        EXPECT_FALSE(batch.finish());
    }
    EXPECT_EQ(read("m-1.txt"), "there first");
    EXPECT_EQ(read("m-2.txt"), "one");
    EXPECT_EQ(read("m-3.txt"), "two");
    EXPECT_EQ(read("m-4.txt"), "three");
    EXPECT_EQ(read("m-5.txt"), "four");
    EXPECT_FALSE(fs::exists("/tmp/dropwell-nowhere-target"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"m-1.txt", "m-2.txt", "m-3.txt", "m-4.txt", "m-5.txt", "m.txt"}));

    // A file that fails, and a request that ends without storing, leave no temporary behind.
    EXPECT_FALSE(save("kept.txt", "k"));
    {
        store::UploadBatch abandoned;
        ASSERT_FALSE(abandoned.open(dir));
        abandoned.add(named("never.txt"));
        abandoned.append("partial");
        abandoned.drop(std::make_error_code(std::errc::no_space_on_device));
        EXPECT_EQ(abandoned.storeAll(), std::errc::no_space_on_device);
    }
    EXPECT_EQ(entries().size(), 7u);
    EXPECT_TRUE(fs::exists(dir + "/kept.txt"));
}

TEST_F(SaveUpload, LeftoversOfTheTemporaryPatternOnlyAreRemoved) {
    for (const char* name : {".dropwell-tmp-0123456789abcdef", ".dropwell-tmp-0123456789ABCDEF", ".dropwell-tmp-01",
                             ".paste.txt.0123456789abcdef", "a.txt"})
        write(name, "x");
    store::removeLeftovers(dir);
    EXPECT_EQ(entries(), (std::vector<std::string>{".dropwell-tmp-01", ".dropwell-tmp-0123456789ABCDEF",
                                                   ".paste.txt.0123456789abcdef", "a.txt"}));
}

// The taken names are learnt once per request; a name taken after that is still never replaced:
// claiming it fails, and the next number is used.
TEST_F(SaveUpload, ANameTakenAfterTheDirectoryWasRead) {
    std::ofstream(dir + "/a.txt") << "there first";
    for (const char* content : {"one", "two"}) {
        batch.add(named("a.txt"));
        batch.append(content);
    }
    EXPECT_FALSE(batch.saveUpload(0));
    std::ofstream(dir + "/a-2.txt") << "behind its back";
    EXPECT_FALSE(batch.saveUpload(1));
    EXPECT_EQ(read("a-1.txt"), "one");
    EXPECT_EQ(read("a-2.txt"), "behind its back");
    EXPECT_EQ(read("a-3.txt"), "two");
}

TEST_F(SaveUpload, FailuresLeaveNothing) {
    // A content that could not be received is never named.
    batch.add(named("d.txt"));
    batch.append("partial");
    batch.drop(std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(batch.storeAll(), std::errc::no_space_on_device);

    // A name holding NUL is refused whole, not stored under the part before it.
    EXPECT_EQ(save(std::string("nul\0tail.txt", 12), "n"), std::errc::invalid_argument);

    // A storage directory that is not there has no spool.
    store::UploadBatch missing;
    EXPECT_TRUE(missing.open(dir + "/nope"));
    EXPECT_FALSE(missing.outOfDescriptors());
    missing.add(named("m.txt"));
    EXPECT_TRUE(missing.files().back().error);
    EXPECT_TRUE(entries().empty());
}

// Once one file cannot be received, the files after it are not received either: no disk is
// filled for files that will not be stored. The files before it are not stored either: the
// request fails whole, and a client that sends it again stores each file once.
TEST_F(SaveUpload, NoFileAfterOneThatFailedIsReceived) {
    batch.add(named("first.txt"));
    batch.append("kept");
    batch.add(named("failed.txt"));
    batch.drop(std::make_error_code(std::errc::no_space_on_device));
    batch.add(named("after.txt"));
    batch.append("never");
    EXPECT_EQ(batch.files().back().error, std::errc::operation_canceled);
    EXPECT_EQ(batch.files().back().size, 0u);
    EXPECT_EQ(batch.storeAll(), std::errc::no_space_on_device);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(batch.storedCount(), 0u);
}

// The process's descriptors, filled up to a small limit by descriptors of the test's own, so that
// exactly as many are free as a case wants; the limit is put back at the end.
class DescriptorsFilled {
public:
    DescriptorsFilled() {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit small = before_;
        small.rlim_cur = std::min<rlim_t>(before_.rlim_cur, static_cast<rlim_t>(highestOpen() + 64));
        ::setrlimit(RLIMIT_NOFILE, &small);
        takeAll();
    }
    ~DescriptorsFilled() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before_);
    }
    // Takes every free descriptor, as other connections of a busy server would.
    void takeAll() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    void free(int count) {
        for (; count > 0 && !held_.empty(); --count) {
            ::close(held_.back());
            held_.pop_back();
        }
    }

private:
    static int highestOpen() {
        int highest = 0;
        for (auto& e : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(e.path().filename()));
        return highest;
    }
    rlimit before_{};
    std::vector<int> held_;
};

DescriptorsFilled* othersTakeFreedDescriptors = nullptr;

std::error_code takeFreedDescriptors(sys::seam::Call, int) {
    othersTakeFreedDescriptors->takeAll();
    return {};
}

// Files that share the spool are copied into fresh files as they are named, and the directory is
// flushed after the last name. Other connections take every descriptor that comes free meanwhile;
// what naming needs was had before the first name, and every file is stored. With none to be had
// before, nothing is named.
TEST_F(SaveUpload, NamingDoesNotRunShortOfDescriptors) {
#ifdef DROPWELL_SANITIZED
    // With every descriptor taken, the sanitizers cannot check memory (they open pipes for it)
    // and report what is no fault.
    GTEST_SKIP() << "the sanitizers need file descriptors of their own";
#endif
    store::DescriptorShare::setBudget(0);
    for (int free : {2, 0}) {
        SCOPED_TRACE(free);
        store::UploadBatch shared;
        ASSERT_FALSE(shared.open(dir));
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            shared.add(named(name));
            shared.append(name);
        }
        std::error_code stored;
        {
            DescriptorsFilled filled;
            filled.free(free);
            othersTakeFreedDescriptors = &filled;
            sys::seam::setHook(takeFreedDescriptors);
            stored = shared.storeAll();
            sys::seam::setHook(nullptr);
        }
        if (free > 0) {
            EXPECT_FALSE(stored) << stored.message();
            EXPECT_EQ(entries(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
            EXPECT_EQ(read("c.txt"), "c.txt");
        } else {
            EXPECT_TRUE(store::UploadBatch::outOfDescriptors(stored)) << stored.message();
            EXPECT_TRUE(entries().empty());
        }
        for (const auto& e : entries()) fs::remove(dir + "/" + e);
    }
}

}  // namespace
