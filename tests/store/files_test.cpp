// The content-addressed file store: streamed uploads, direct references, opening and listing.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/proc.h"
#include "core_fixture.h"
#include "support/log_lines.h"

namespace ludra::store::testing {
namespace {

// Hands out content in chunks of the given sizes (cycling), never more than the caller's cap.
// With fail_after set, the source fails once that many bytes are out, like a dropped connection.
Store::ByteSource ChunkSource(std::string content, std::vector<size_t> chunks,
                              std::optional<size_t> fail_after = std::nullopt) {
  struct State {
    std::string content;
    std::vector<size_t> chunks;
    std::optional<size_t> fail_after;
    size_t pos = 0;
    size_t turn = 0;
  };
  auto st = std::make_shared<State>(State{std::move(content), std::move(chunks), fail_after});
  return [st](char* buf, size_t cap) -> Result<size_t> {
    if (st->fail_after && st->pos >= *st->fail_after) {
      return fail(Errc::other, "unexpected EOF");
    }
    size_t want = st->chunks[st->turn++ % st->chunks.size()];
    size_t n = std::min({want, cap, st->content.size() - st->pos});
    std::copy_n(st->content.data() + st->pos, n, buf);
    st->pos += n;
    return n;
  };
}

// Every byte value, in a pattern that does not repeat at any power-of-two period.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// The digest as an independent program computes it.
std::string Sha256Sum(const std::string& content) {
  proc::Options opts;
  opts.stdin_data = content;
  opts.merge_stderr = false;
  auto out = proc::run({"sha256sum"}, opts);
  EXPECT_TRUE(out && out->success()) << (out ? out->errors : out.error().message);
  return out ? out->output.substr(0, 64) : std::string();
}

std::string ReadAll(Store::Blob& blob) {
  std::string out;
  char buf[7001];  // odd on purpose: reads end mid-chunk
  for (;;) {
    auto n = blob.Read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class FilesTest : public CoreStoreTest {
 protected:
  void SetUp() override {
    CoreStoreTest::SetUp();
    blobs_ = dir_ + "/blobs";
    ASSERT_TRUE(s().SetBlobDir(blobs_));
  }
  void TearDown() override {
    SetPartyDiskBound(0);
    CoreStoreTest::TearDown();
  }

  std::vector<std::string> BlobDirEntries() {
    std::vector<std::string> names;
    DIR* d = ::opendir(blobs_.c_str());
    if (!d) return names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The mark naming the folder's database is the folder's own, not a file of the store.
      if (n != "." && n != ".." && n != ".database-id") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  File Upload(std::string name, const std::string& content, std::string task = "",
              std::string kind = "") {
    File f;
    f.task_id = std::move(task);
    f.name = std::move(name);
    f.kind = std::move(kind);
    auto r = s().PutInlineFile(f, ChunkSource(content, {4096}));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : File{};
  }

  std::string blobs_;
};

TEST_F(FilesTest, UploadsStreamIntoABlobNamedByTheirDigest) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<size_t> chunks;
    std::string want_sha;  // a known vector, else sha256sum's answer
  } cases[] = {
      {"empty", "", {1}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", {1}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one byte short of the buffer", Pattern(256 * 1024 - 1), {256 * 1024}, ""},
      {"20 MB in odd chunks", Pattern(20 * 1000 * 1000 + 3), {1, 7919, 65537, 300001, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want_sha.empty() ? Sha256Sum(c.content) : c.want_sha;
    File in;
    in.task_id = "t1";
    in.name = c.name;
    in.src = "runner-1:/out/" + c.name;
    auto got = s().PutInlineFile(in, ChunkSource(c.content, c.chunks));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->sha256, want);
    EXPECT_EQ(got->size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(got->mode, "inline");
    EXPECT_EQ(got->id.size(), 16u);
    EXPECT_EQ(got->src, in.src);

    auto blob = fs::read_file(blobs_ + "/" + want);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_TRUE(*blob == c.content);

    auto opened = s().OpenInlineContent(got->id);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->file.sha256, want);
    EXPECT_EQ(opened->content.Size(), got->size);
    EXPECT_TRUE(ReadAll(opened->content) == c.content);
  }
  for (const auto& n : BlobDirEntries()) EXPECT_NE(n.rfind(".upload-", 0), 0u) << n;
}

TEST_F(FilesTest, TheSameContentTwiceIsTwoRecordsAndOneBlob) {
  File a = Upload("a.txt", "same bytes");
  File b = Upload("b.txt", "same bytes");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.sha256, b.sha256);
  EXPECT_EQ(BlobDirEntries(), std::vector<std::string>{a.sha256});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), 2);

  // Two uploads of one content at once both get a record of their own.
  std::string content = Pattern(3 * 1000 * 1000);
  Result<File> r1, r2;
  std::thread t1([&] { r1 = s().PutInlineFile({}, ChunkSource(content, {65536})); });
  std::thread t2([&] { r2 = s().PutInlineFile({}, ChunkSource(content, {999})); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r1->sha256, r2->sha256);
  EXPECT_EQ(BlobDirEntries().size(), 2u);
  EXPECT_TRUE(*fs::read_file(blobs_ + "/" + r1->sha256) == content);
}

TEST_F(FilesTest, KindDefaultsInTheRowButNotInTheAnswer) {
  File in;
  in.name = "x";
  in.created = 42;
  auto got = s().PutInlineFile(in, ChunkSource("x", {1}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind, "");
  EXPECT_EQ(got->created, 42);
  auto stored = s().GetFile(got->id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->kind, "input");
  EXPECT_GT(stored->created, 42);
}

TEST_F(FilesTest, AFailedUploadLeavesNothingBehind) {
  std::string content = Pattern(1000 * 1000);
  auto cut = s().PutInlineFile(File{}, ChunkSource(content, {7919}, 500 * 1000));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "write blob: unexpected EOF");
  EXPECT_TRUE(BlobDirEntries().empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), 0);

  // A source that fails at once, before any byte.
  auto early = s().PutInlineFile(File{}, ChunkSource("abc", {1}, 0));
  ASSERT_FALSE(early);
  EXPECT_TRUE(BlobDirEntries().empty());

  // A blob folder that vanished after it was set.
  std::filesystem::remove_all(blobs_);
  auto no_dir = s().PutInlineFile(File{}, ChunkSource("abc", {1}));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message,
            "temp blob: createtemp " + blobs_ + "/.upload-*: no such file or directory");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(FilesTest, SettingTheFolderRemovesWhatCrashedUploadsLeft) {
  std::string blob = Upload("kept", "stored bytes").sha256;
  auto put = [&](const std::string& name) { std::ofstream(blobs_ + "/" + name) << "partial"; };
  put(".upload-a1B2c3");  // an upload's temporary: removed
  put(".upload-000000");  // another one: removed
  put(".upload-notes");   // not our pattern: kept
  put(".upload-abc1234");
  put("upload-abc123");
  std::filesystem::create_directory(blobs_ + "/.upload-dir123");
  std::filesystem::create_symlink(blob, blobs_ + "/.upload-lnk123");

  auto reopened = Store::Open(dir_ + "/second.db");
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE((*reopened)->SetBlobDir(blobs_));
  std::vector<std::string> want = {
      ".upload-abc1234", ".upload-dir123", ".upload-lnk123", ".upload-notes", blob,
      "upload-abc123"};
  EXPECT_EQ(BlobDirEntries(), want);
  EXPECT_TRUE((*reopened)->Close());
}

TEST_F(FilesTest, SettingTheFolderLeavesARunningUploadAlone) {
  auto other = Store::Open(dir_ + "/second.db");
  ASSERT_TRUE(other) << other.error();
  std::string content = Pattern(300 * 1000);
  std::vector<std::string> seen;
  auto inner = ChunkSource(content, {4096});
  bool swept = false;
  // Halfway through the stream a second store takes up the same folder.
  auto source = [&](char* buf, size_t cap) -> Result<size_t> {
    auto n = inner(buf, cap);
    if (!swept) {
      swept = true;
      seen = BlobDirEntries();
      EXPECT_TRUE((*other)->SetBlobDir(blobs_));
    }
    return n;
  };
  auto f = s().PutInlineFile(File{}, source);
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with(".upload-")) << seen[0];
  EXPECT_EQ(f->sha256, Sha256Sum(content));
  EXPECT_EQ(BlobDirEntries(), std::vector<std::string>{f->sha256});
  EXPECT_TRUE((*other)->Close());
}

TEST_F(FilesTest, WithoutABlobFolderInlineFilesAreRefused) {
  auto other = Store::Open(dir_ + "/other.db");
  ASSERT_TRUE(other) << other.error();
  auto r = (*other)->PutInlineFile(File{}, ChunkSource("abc", {1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "blob dir not configured");
  ASSERT_TRUE((*other)->Close());
}

// An upload whose row cannot be recorded failed: the blob it put in place goes with it, unless a
// row of an earlier upload of the same bytes names that blob.
TEST_F(FilesTest, AFailedInsertRemovesTheBlobItPlaced) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string kept = Upload("kept", "kept bytes").sha256;
  Exec(
      "CREATE TRIGGER refuse_files BEFORE INSERT ON files "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  auto r = s().PutInlineFile(File{}, ChunkSource("abc", {1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "insert file: database or disk is full");
  EXPECT_EQ(BlobDirEntries(), std::vector<std::string>{kept});

  auto again = s().PutInlineFile(File{}, ChunkSource("kept bytes", {3}));
  ASSERT_FALSE(again);
  EXPECT_EQ(BlobDirEntries(), std::vector<std::string>{kept});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), 1);

  // Once rows can be written again, the same bytes are stored whole.
  Exec("DROP TRIGGER refuse_files");
  File f = Upload("abc", "abc");
  EXPECT_EQ(f.sha256, abc);
  auto opened = s().OpenInlineContent(f.id);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(ReadAll(opened->content), "abc");
}

// Setting the folder removes blobs that no row names once they are older than an upload could
// be between placing its blob and recording it; younger ones, named ones and other files stay.
TEST_F(FilesTest, SettingTheFolderRemovesOldBlobsNoRowNames) {
  std::string named = Upload("named", "named bytes").sha256;
  const std::string old_unnamed(64, 'a');
  const std::string young_unnamed(64, 'b');
  for (const std::string& name : {old_unnamed, young_unnamed, std::string("notes.txt")}) {
    std::ofstream(blobs_ + "/" + name) << "left over";
  }
  auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string& name : {named, old_unnamed, std::string("notes.txt")}) {
    std::filesystem::last_write_time(blobs_ + "/" + name, hour_ago);
  }
  ASSERT_TRUE(s().SetBlobDir(blobs_));
  std::vector<std::string> want = {named, young_unnamed, "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(BlobDirEntries(), want);
}

// The blob folder belongs to one database. A start on any other (a new one, one made afresh after
// the first was deleted, another database's, one that names no files) removes nothing and says
// why; the owner's own start still removes what no row names.
TEST_F(FilesTest, OnlyTheFoldersOwnDatabaseRemovesUnnamedBlobs) {
  const std::string unnamed(64, 'a');
  struct Owned {
    std::string db;
    std::string folder;
    std::string named;
  };
  // A database with one file and, in its folder, an hour-old blob that no row names.
  auto owned = [&](const std::string& name) -> Owned {
    Owned o{dir_ + "/" + name + ".db", dir_ + "/" + name + "-blobs", ""};
    auto st = Store::Open(o.db);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE((*st)->SetBlobDir(o.folder));
    File named;
    named.name = "f";
    auto f = (*st)->PutInlineFile(named, ChunkSource("named bytes", {4}));
    EXPECT_TRUE(f) << f.error();
    o.named = f->sha256;
    EXPECT_TRUE((*st)->Close());
    std::ofstream(o.folder + "/" + unnamed) << "left over";
    std::filesystem::last_write_time(
        o.folder + "/" + unnamed,
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    return o;
  };
  auto remove_db = [](const std::string& db) {
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(db + end);
  };
  struct Case {
    std::string name;
    // Opens the database that takes the owner's folder up.
    std::function<Result<std::unique_ptr<Store>>(const Owned&)> open;
    std::string logged;
  } cases[] = {
      {"a new database beside the owner",
       [&](const Owned&) { return Store::Open(dir_ + "/beside.db"); }, "another database"},
      {"the owner's path made afresh after a deletion",
       [&](const Owned& o) {
         remove_db(o.db);
         return Store::Open(o.db);
       },
       "restore that one from a backup"},
      {"another database that names files of its own",
       [&](const Owned&) {
         Owned other = owned("other");
         return Store::Open(other.db);
       },
       "another database"},
      {"a new database on a folder from before marks",
       [&](const Owned& o) {
         std::filesystem::remove(o.folder + "/.database-id");
         return Store::Open(dir_ + "/beside2.db");
       },
       "names none of"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned o = owned("owner" + std::to_string(n++));
    auto taker = c.open(o);
    ASSERT_TRUE(taker) << taker.error();
    ludra::testing::LogLines logs;
    ASSERT_TRUE((*taker)->SetBlobDir(o.folder));
    EXPECT_TRUE(std::filesystem::exists(o.folder + "/" + unnamed));
    EXPECT_TRUE(std::filesystem::exists(o.folder + "/" + o.named));
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_NE(logs.lines()[0].find("nothing removed"), std::string::npos) << logs.lines()[0];
    EXPECT_NE(logs.lines()[0].find(c.logged), std::string::npos) << logs.lines()[0];
    // Nor does it put blobs of its own there, which the owner's sweep would take for left over.
    File mine;
    mine.name = "mine";
    auto refused = (*taker)->PutInlineFile(mine, ChunkSource("taker's bytes", {4}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Errc::unavailable);
    EXPECT_NE(refused.error().message.find("-blobs " + (*taker)->Path() + ".blobs"),
              std::string::npos)
        << refused.error().message;
    EXPECT_TRUE((*taker)->Close());
  }

  // The owner's start removes the unnamed blob, and only that; so does a copy of the owner put
  // back from a backup, which carries the owner's id.
  Owned o = owned("restored");
  auto owner = Store::Open(o.db);
  ASSERT_TRUE(owner) << owner.error();
  auto backup = (*owner)->Backup(0);
  ASSERT_TRUE(backup) << backup.error();
  ASSERT_TRUE((*owner)->Close());
  remove_db(o.db);
  std::filesystem::copy_file(*backup, o.db);
  auto restored = Store::Open(o.db);
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE((*restored)->SetBlobDir(o.folder));
  EXPECT_FALSE(std::filesystem::exists(o.folder + "/" + unnamed));
  EXPECT_TRUE(std::filesystem::exists(o.folder + "/" + o.named));
  EXPECT_TRUE((*restored)->Close());
}

TEST_F(FilesTest, HostileNamesAreOnlyNames) {
  const std::string names[] = {
      "../../etc/passwd", std::string("a\0b", 3), "line\nbreak\r\n", "/etc/shadow", "",
      ".upload-x"};
  for (const auto& name : names) {
    File f = Upload(name, "content of " + name, "../task");
    auto back = s().GetFile(f.id);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->name, name);
    EXPECT_EQ(back->task_id, "../task");
  }
  // Only digest-named blobs exist, and nothing appeared beside the blob folder.
  for (const auto& n : BlobDirEntries()) {
    EXPECT_EQ(n.size(), 64u) << n;
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/etc"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/task"));
}

TEST_F(FilesTest, DirectReferences) {
  File in;
  in.id = "ignored";
  in.task_id = "t";
  in.name = "model.safetensors";
  in.sha256 = "not-checked";
  in.size = 7;
  in.kind = "output";
  in.src = "gpu-1:/data/model.safetensors";
  auto got = s().PutDirectFile(in);
  ASSERT_TRUE(got) << got.error();
  EXPECT_NE(got->id, "ignored");
  EXPECT_EQ(got->mode, "direct");
  auto stored = s().GetFile(got->id);
  ASSERT_TRUE(stored) << stored.error();
  File want = in;
  want.id = got->id;
  want.mode = "direct";
  want.created = stored->created;
  EXPECT_EQ(json::encode(*stored), json::encode(want));
  EXPECT_GT(stored->created, 0);

  in.src = "";
  auto refused = s().PutDirectFile(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "direct file requires src");

  auto open = s().OpenInlineContent(got->id);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "file " + got->id + " is direct, not inline");
  EXPECT_FALSE(open.error().is_not_found());
}

TEST_F(FilesTest, OpeningFailures) {
  auto missing = s().OpenInlineContent("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotFound());
  EXPECT_EQ(s().GetFile("nope").error(), ErrNotFound());

  File f = Upload("f", "gone soon");
  std::filesystem::remove(blobs_ + "/" + f.sha256);
  auto gone = s().OpenInlineContent(f.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "open blob: open " + blobs_ + "/" + f.sha256 + ": no such file or directory");
  EXPECT_FALSE(gone.error().is_not_found());  // the record exists: a conflict, not a 404

  // A digest that is not one never reaches the file system.
  Exec("UPDATE files SET sha256 = '../../ludra.db' WHERE id = ?", {f.id});
  auto bad = s().OpenInlineContent(f.id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "open blob: invalid digest \"../../ludra.db\"");
}

TEST_F(FilesTest, ListTaskFilesFiltersByTaskAndKind) {
  File a = Upload("a", "1", "t1", "input");
  File b = Upload("b", "2", "t1", "output");
  File c = Upload("c", "3", "t1");  // stored as "input"
  File d = Upload("d", "4", "t2", "input");
  File e = Upload("e", "5");
  // a is made the newest so the order shows it is by creation time, not by insertion.
  Exec("UPDATE files SET created = created + 10 WHERE id = ?", {a.id});

  struct Case {
    std::string task, kind;
    std::vector<std::string> want;
  } cases[] = {
      {"t1", "", {"b", "c", "a"}},
      {"t1", "input", {"c", "a"}},
      {"t1", "output", {"b"}},
      {"t2", "", {"d"}},
      {"", "", {"e"}},
      {"t3", "", {}},
      {"t1", "weights", {}},
  };
  for (const auto& cs : cases) {
    auto got = s().ListTaskFiles(cs.task, cs.kind);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> names;
    for (const auto& f : *got) names.push_back(f.name);
    EXPECT_EQ(names, cs.want) << cs.task << "/" << cs.kind;
  }
  EXPECT_EQ(json::encode(*s().ListTaskFiles("t3", "")), "null");

  Exec("DROP TABLE files");
  auto broken = s().ListTaskFiles("t1", "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "list task files: no such table: files");
}

// The bound on what one party stores: an upload that would take its party past it is refused
// (no_room, naming the bound) as soon as a piece would, keeping no row and no blob, while other
// parties, exempt ones and the same party's smaller uploads are taken.
TEST_F(FilesTest, EachPartysUploadsStayWithinItsBound) {
  SetPartyDiskBound(10);
  struct Case {
    std::string what;
    UploadParty party;
    std::string content;
    bool taken;
    uint64_t held_after;  // the party's bytes afterwards
  };
  const Case cases[] = {
      {"a first", {"account:a"}, "123456", true, 6},
      {"a past the bound", {"account:a"}, "abcde", false, 6},
      {"b beside a", {"account:b"}, "12345678", true, 8},
      {"a up to the bound", {"account:a"}, "wxyz", true, 10},
      {"a one byte past", {"account:a"}, "!", false, 10},
      // Exempt from the bound, yet what it stores is still its own.
      {"a exempt", {"account:a", true}, std::string(100, 'e'), true, 110},
      {"nobody", {""}, std::string(100, 'n'), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t rows = QueryInt("SELECT COUNT(*) FROM files");
    File in;
    in.name = c.what;
    auto got = s().PutInlineFile(in, ChunkSource(c.content, {4096}), {}, c.party);
    if (c.taken) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(QueryText("SELECT owner FROM files WHERE id = ?", {got->id}), c.party.key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Errc::no_room) << got.error();
      EXPECT_NE(got.error().message.find(kPartyBoundText), std::string::npos) << got.error();
      EXPECT_NE(got.error().message.find("10 bytes per party"), std::string::npos) << got.error();
      EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), rows);
      EXPECT_FALSE(std::filesystem::exists(blobs_ + "/" + crypto::sha256_hex(c.content)));
    }
    auto held = s().PartyFileBytes(c.party.key);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(*held, c.held_after);
  }
  for (const auto& n : BlobDirEntries()) EXPECT_NE(n.rfind(".upload-", 0), 0u) << n;
}

// A long body past the bound is stopped as it streams, not read to its end.
TEST_F(FilesTest, AnUploadPastItsBoundStopsAsItStreams) {
  SetPartyDiskBound(10);
  size_t handed = 0;
  Store::ByteSource source = [&, inner = ChunkSource(std::string(1000, 'x'), {4})](
                                 char* buf, size_t cap) -> Result<size_t> {
    auto n = inner(buf, cap);
    if (n) handed += *n;
    return n;
  };
  auto got = s().PutInlineFile(File{}, source, {}, {"token:t"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, Errc::no_room) << got.error();
  EXPECT_EQ(handed, 12u);  // the third piece would have passed the bound
  EXPECT_TRUE(BlobDirEntries().empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), 0);
}

// Two uploads of one party at once, each within the bound alone but not together: the insert
// reads the party's bytes again, so one of them is refused.
TEST_F(FilesTest, TwoUploadsOfOnePartyAtOnceKeepItsBound) {
  SetPartyDiskBound(3000);
  Result<File> r1, r2;
  std::thread t1(
      [&] { r1 = s().PutInlineFile({}, ChunkSource(Pattern(2000), {7}), {}, {"account:a"}); });
  std::thread t2([&] {
    r2 = s().PutInlineFile({}, ChunkSource(std::string(2000, 'z'), {5}), {}, {"account:a"});
  });
  t1.join();
  t2.join();
  EXPECT_EQ(static_cast<bool>(r1) + static_cast<bool>(r2), 1);
  for (const Result<File>* r : {&r1, &r2}) {
    if (!*r) {
      EXPECT_EQ(r->error().code, Errc::no_room) << r->error();
    }
  }
  EXPECT_EQ(*s().PartyFileBytes("account:a"), 2000u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(BlobDirEntries().size(), 1u);
}

// Files from before owners were recorded belong to nobody: they count for no party.
TEST_F(FilesTest, RowsFromBeforeOwnersCountForNobody) {
  OpenOldFile(R"(CREATE TABLE files (id TEXT PRIMARY KEY, task_id TEXT DEFAULT '', name TEXT,
    sha256 TEXT DEFAULT '', size INTEGER DEFAULT 0, mode TEXT DEFAULT 'inline', src TEXT DEFAULT '',
    kind TEXT DEFAULT 'input', created INTEGER);
    INSERT INTO files (id, name, size, created) VALUES ('f1', 'old', 5000, 1);)");
  EXPECT_EQ(QueryText("SELECT owner FROM files WHERE id = 'f1'"), "");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM party_bytes"), 0);
  // A new database, so a file store of its own.
  ASSERT_TRUE(s().SetBlobDir(dir_ + "/old-blobs"));
  File in;
  in.name = "new";
  auto got = s().PutInlineFile(in, ChunkSource("abc", {1}), {}, {"account:a"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*s().PartyFileBytes("account:a"), 3u);
  EXPECT_EQ(*s().PartyFileBytes(""), 0u);
}
}  // namespace
}  // namespace ludra::store::testing
