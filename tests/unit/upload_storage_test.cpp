// Stored-file naming and saveUpload against a real directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "web/storage.hpp"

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
        EXPECT_EQ(web::baseName(c.name), c.base) << c.name;
        EXPECT_EQ(web::numberedName(web::baseName(c.name), 1), c.numbered) << c.name;
    }
    EXPECT_EQ(web::numberedName("archive.tar.gz", 12), "archive.tar-12.gz");
}

class SaveUpload : public fakes::TempDirTest {
protected:
    std::error_code save(const std::string& name, const std::string& content) {
        web::UploadedFile f(name);
        f.open(dir);
        f.append(content);
        return web::saveUpload(dir, f);
    }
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

TEST_F(SaveUpload, NamesOfTheDirectoryItself) {
    EXPECT_FALSE(save(".", "dot"));
    EXPECT_FALSE(save("..", "dotdot"));
    EXPECT_FALSE(save("/", "slash"));
    EXPECT_FALSE(save("", "empty"));
    EXPECT_EQ(read("-1."), "dot");
    EXPECT_EQ(read(".-1."), "dotdot");
    EXPECT_EQ(read("-1"), "slash");
    EXPECT_EQ(entries(), (std::vector<std::string>{"-1", "-1.", "-2", ".-1."}));
}

TEST_F(SaveUpload, NothingIsLeftWhenNoNameIsFree) {
    EXPECT_FALSE(save("f", ""));
    for (int n = 1; n <= 999; ++n) std::ofstream(dir + "/f-" + std::to_string(n));
    EXPECT_TRUE(save("f", "lost"));
    EXPECT_EQ(entries().size(), 1000u);
    EXPECT_EQ(read("f"), "");
}

// Where the file system has no unnamed files the content waits in memory and the file is
// created exclusively: the same names, and still nothing replaced or followed.
TEST_F(SaveUpload, ContentHeldInMemory) {
    fs::create_symlink("/tmp/dropwell-nowhere-target", dir + "/m.txt");
    for (const char* content : {"one", "two"}) {
        web::UploadedFile f("m.txt");
        f.holdInMemory();
        f.append(content);
        EXPECT_FALSE(web::saveUpload(dir, f));
    }
    EXPECT_EQ(read("m-1.txt"), "one");
    EXPECT_EQ(read("m-2.txt"), "two");
    EXPECT_FALSE(fs::exists("/tmp/dropwell-nowhere-target"));
}

// Past the first few files of a request the contents share one spool file as byte ranges;
// each comes out whole under its own name, in order, with repeated names numbered.
TEST_F(SaveUpload, FilesOfOneRequestSharingTheSpool) {
    std::vector<std::pair<std::string, std::string>> sent;  // name, content
    for (int i = 0; i < 3 * static_cast<int>(web::UploadSpool::ownFiles); ++i)
        sent.emplace_back(i % 3 == 0 ? "same.bin" : "f" + std::to_string(i),
                          std::string(static_cast<std::size_t>(i) * 7919 % 70000, static_cast<char>('a' + i)));
    web::UploadSpool spool(dir);
    std::vector<web::UploadedFile> files;
    std::vector<std::string> names;
    files.reserve(sent.size());
    for (const auto& [name, content] : sent) {
        files.emplace_back(name);
        names.push_back(name);
        spool.place(files.back());
        for (std::size_t at = 0; at < content.size(); at += 4096) files.back().append(content.substr(at, 4096));
    }
    web::UploadStore store(dir, names);
    for (auto& f : files) EXPECT_FALSE(store.save(f)) << f.name();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        std::string stored = sent[i].first;
        if (i % 3 == 0) stored = i == 0 ? "same.bin" : "same-" + std::to_string(i / 3) + ".bin";
        EXPECT_EQ(read(stored), sent[i].second) << stored;
    }
    EXPECT_EQ(entries().size(), sent.size());
}

// The taken names are learnt once per request; a name taken after that is still never replaced:
// claiming it fails, and the next number is used.
TEST_F(SaveUpload, ANameTakenAfterTheDirectoryWasRead) {
    std::ofstream(dir + "/a.txt") << "there first";
    web::UploadStore store(dir, {"a.txt", "a.txt"});
    web::UploadedFile one("a.txt"), two("a.txt");
    for (auto* f : {&one, &two}) {
        f->open(dir);
        f->append(f == &one ? "one" : "two");
    }
    EXPECT_FALSE(store.save(one));
    std::ofstream(dir + "/a-2.txt") << "behind its back";
    EXPECT_FALSE(store.save(two));
    EXPECT_EQ(read("a-1.txt"), "one");
    EXPECT_EQ(read("a-2.txt"), "behind its back");
    EXPECT_EQ(read("a-3.txt"), "two");
}

TEST_F(SaveUpload, FailuresLeaveNothing) {
    // A content that could not be received is never named.
    web::UploadedFile dropped("d.txt");
    dropped.open(dir);
    dropped.append("partial");
    dropped.drop(std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(web::saveUpload(dir, dropped), std::errc::no_space_on_device);

    // A storage directory removed after the content arrived.
    web::UploadedFile late("late.txt");
    late.open(dir);
    late.append("x");
    const std::string moved = dir + "-moved";
    fs::rename(dir, moved);
    EXPECT_TRUE(web::saveUpload(dir, late));
    fs::rename(moved, dir);

    // A name holding NUL is refused whole, not stored under the part before it.
    EXPECT_EQ(save(std::string("nul\0tail.txt", 12), "n"), std::errc::invalid_argument);

    web::UploadedFile missing("m.txt");
    missing.open(dir + "/nope");
    EXPECT_TRUE(missing.error());
    EXPECT_TRUE(web::saveUpload(dir, missing));
    EXPECT_TRUE(entries().empty());
}

}  // namespace
