// Files under the machine directory: where system paths land, dispositions, I/O and positions, refusals.
#include "nt/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "nt/kernel.h"
#include "win/rtl.h"
#include "win/zw.h"

namespace {

using sim::nt::Files;
using sim::nt::Kernel;
namespace fs = std::filesystem;

// Drives the Zw file calls, and the Files object behind them, against a Kernel whose machine
// directory holds drive C as the host directory "C". Tests open through Create, act on the handle
// through the Zw calls, then read the outcome back by path through Contents, so the handle route
// and the path route check each other. Tables cover path translation, dispositions and refused
// names; the remaining tests follow one or two files through a sequence of calls. A test must
// close each handle it opened, since TearDown asks Files for the number still open.
class ZwFiles : public ::testing::Test {
 protected:
  // googletest calls this before the fixture's members are destroyed, so k can still be asked.
  void TearDown() override { EXPECT_EQ(files().open_handles(), 0u) << "a test leaked file handles"; }
  Files& files() { return k.files(); }
  fs::path c() { return k.config().machine_dir / "C"; }

  // The name and attributes live on this stack frame, just for the call. A non-null root makes
  // path relative to that open directory. Share access is passed as 0.
  NTSTATUS Create(const char16_t* path, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* h,
                  IO_STATUS_BLOCK* iosb, HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateFile(h, access, &oa, iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition, options, nullptr, 0);
  }
  std::string Contents(const char* system_path) {
    auto d = files().read_file(system_path);
    return d ? std::string(d->begin(), d->end()) : "<none>";
  }

  Kernel k;
};

// The synchronous flag gives the handle a file position, so reads and writes may pass a null
// ByteOffset. The other flag makes opening a directory fail.
constexpr ULONG kSync = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;

// The translation works on the text: for C:\a\.\b\..\c the "." is dropped and ".." removes b,
// leaving C/a/c although none of these directories was made. A ".." that would climb above the
// drive root is refused, not clamped to the root.
TEST_F(ZwFiles, SystemPathsLandOnDriveC) {
  struct Case {
    const char* path;
    const char* host;  // below the machine directory; null: refused
  } cases[] = {
      {"\\??\\C:\\ZEL.DMP", "C/ZEL.DMP"},
      {"\\DosDevices\\c:\\Dir\\f.txt", "C/Dir/f.txt"},
      {"\\GLOBAL??\\C:\\x", "C/x"},
      {"C:\\TILEWAIN.INI", "C/TILEWAIN.INI"},
      {"C:\\a\\.\\b\\..\\c", "C/a/c"},
      {"C:\\", "C"},
      {"C:\\..", nullptr},
      {"C:\\a\\..\\..\\etc\\passwd", nullptr},
      {"\\??\\D:\\x", nullptr},
      {"\\Device\\HarddiskVolume1\\x", nullptr},
      {"relative\\x", nullptr},
      {"C:x", nullptr},
      {"C:\\a/b", nullptr},
      {"C:\\a\\\\b", nullptr},
      {"C:\\what?", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto host = files().host_path(c.path);
    if (!c.host) {
      EXPECT_FALSE(host);
      continue;
    }
    // Must stop here on failure, because the next line dereferences host.
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, k.config().machine_dir / c.host);
  }
}

TEST_F(ZwFiles, NamesMatchExistingEntriesWithoutRegardToCase) {
  // Made directly on the host, so the mixed-case spelling on disk does not depend on Files.
  fs::create_directories(c() / "Logs");
  std::ofstream(c() / "Logs" / "Report.TXT") << "hello";
  EXPECT_EQ(*files().host_path("C:\\LOGS\\report.txt"), c() / "Logs" / "Report.TXT");
  EXPECT_EQ(Contents("\\??\\c:\\logs\\REPORT.txt"), "hello");
  // The part that exists takes its spelling from the disk (Logs), while the new last name keeps
  // the caller's (New.txt).
  EXPECT_EQ(*files().host_path("C:\\logs\\New.txt"), c() / "Logs" / "New.txt");
}

// Each disposition runs once with the file present and once without. Information is checked on
// failures too: a collision reports FILE_EXISTS and a missing file FILE_DOES_NOT_EXIST.
TEST_F(ZwFiles, DispositionsTable) {
  struct Case {
    ULONG disposition;
    bool exists;
    NTSTATUS status;
    ULONG_PTR information;
    const char* after;  // content afterwards ("<none>": no file)
  } cases[] = {
      {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
      {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, "<none>"},
      {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old"},
      {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, "<none>"},
      {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " absent"));
    // The loop variable c hides the fixture's c(), hence this->.
    fs::remove_all(this->c());  // the drive comes back on first use
    if (c.exists) {
      // Written as T.BIN but opened below as t.bin, so the rows with an existing file also depend
      // on the match without regard to case.
      ASSERT_TRUE(files().write_file("C:\\T.BIN", std::vector<std::uint8_t>{'o', 'l', 'd'}));
    }
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    // A value no row expects, so a call that left Information alone would fail the comparison,
    // even where the expected value is 0 (FILE_SUPERSEDED).
    iosb.Information = 99;
    EXPECT_EQ(Create(u"\\??\\C:\\t.bin", GENERIC_READ | GENERIC_WRITE, c.disposition, kSync, &h, &iosb), c.status);
    EXPECT_EQ(iosb.Status, c.status);
    EXPECT_EQ(iosb.Information, c.information);
    if (NT_SUCCESS(c.status)) {
      EXPECT_TRUE(Files::is_file_handle(h));
      EXPECT_TRUE(files().close_handle(h));
    }
    // Read after the handle is closed. In the rows that create the file it was named t.bin, and
    // this path still has to find it.
    EXPECT_EQ(Contents("C:\\T.BIN"), c.after);
  }
}

// The 100 old bytes must vanish: the open keeps them (FILE_OPENED), and only the end-of-file call
// removes them.
TEST_F(ZwFiles, DumpFileWrittenLikeTheMiniportDoes) {
  // Open-or-create, synchronous, truncated to 0, every block appended at the end.
  ASSERT_TRUE(files().write_file("C:\\ZEL.DMP", std::vector<std::uint8_t>(100, 0xEE)));
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(u"\\??\\C:\\ZEL.DMP", GENERIC_WRITE, FILE_OPEN_IF, kSync, &h, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_OPENED);
  // Zero-initialised, so the requested end of file is 0.
  FILE_END_OF_FILE_INFORMATION eof{};
  ASSERT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  // A high part of -1 with this low part is not an offset but a request to write at the current
  // end, wherever that is at the time of each write. The same value therefore serves all three
  // blocks.
  LARGE_INTEGER end;
  end.u.HighPart = -1;
  end.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
  for (const char* block : {"HEAD", "blk2", "tail"}) {
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(block), 4, &end, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
  }
  ASSERT_EQ(ZwFlushBuffersFile(h, &iosb), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION std{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &std, sizeof std, FileStandardInformation), STATUS_SUCCESS);
  // Three blocks of 4 bytes give 12; the allocation size is that rounded up to a whole 4096.
  EXPECT_EQ(std.EndOfFile.QuadPart, 12);
  EXPECT_EQ(std.AllocationSize.QuadPart, 4096);
  EXPECT_FALSE(std.Directory);
  EXPECT_TRUE(files().close_handle(h));
  EXPECT_EQ(Contents("C:\\ZEL.DMP"), "HEADblk2tail");
  EXPECT_TRUE(fs::exists(k.config().machine_dir / "C" / "ZEL.DMP"));
}

TEST_F(ZwFiles, PositionsAndExplicitOffsets) {
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(u"C:\\pos.bin", GENERIC_READ | GENERIC_WRITE, FILE_CREATE, kSync, &h, &iosb), STATUS_SUCCESS);
  char data[] = "0123456789";
  // Ten bytes, without the terminator. The null offset means the handle's own position, which goes
  // from 0 to 10.
  ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, 10, nullptr, nullptr), STATUS_SUCCESS);
  FILE_POSITION_INFORMATION pos{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(pos.CurrentByteOffset.QuadPart, 10);

  LARGE_INTEGER at;
  // Overwrites "23" with "ab" in the middle; the file stays 10 bytes long and becomes 01ab456789.
  at.QuadPart = 2;
  ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>("ab"), 2, &at, nullptr), STATUS_SUCCESS);
  // Set outright, so the next read does not depend on where the write at an explicit offset left
  // the position.
  pos.CurrentByteOffset.QuadPart = 8;
  ASSERT_EQ(ZwSetInformationFile(h, &iosb, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  char buf[16] = {};
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, 16, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 2u);  // a short read at the end
  EXPECT_EQ(std::string(buf, 2), "89");
  // The short read moved the position from 8 to 10, the end of the file. A read that starts there
  // fails instead of succeeding with 0 bytes, yet the status block is still filled in.
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, 16, nullptr, nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(iosb.Information, 0u);
  at.QuadPart = 0;
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, 4, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, 4), "01ab");

  // The high part is -1, as in the special offsets, but the low part matches neither of them, so
  // this is an ordinary negative offset.
  at.QuadPart = -5;
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, 4, &at, nullptr), STATUS_INVALID_PARAMETER);
  // Starts exactly at the size limit, so even 4 bytes would pass it.
  at.QuadPart = static_cast<LONGLONG>(sim::nt::kMaxFileBytes);
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, buf, 4, &at, nullptr), STATUS_DISK_FULL);
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, nullptr, 4, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // One byte too short: the length has to cover the whole structure.
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &pos, sizeof pos - 1, FilePositionInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ZwSetInformationFile(h, &iosb, &pos, sizeof pos, static_cast<FILE_INFORMATION_CLASS>(4)),
            STATUS_INVALID_INFO_CLASS);
  EXPECT_TRUE(files().close_handle(h));
  // The refused calls above must have left the contents as they were.
  EXPECT_EQ(Contents("C:\\pos.bin"), "01ab456789");
}

TEST_F(ZwFiles, BlocksOfZerosReadBackWhereverTheyLie) {
  // A dump of a mostly blank picture: blocks of zeros past the end, across it and over written data, at
  // offsets on and off the 4 KB grid, and a write that ends in zeros (the file must still reach its end).
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(u"C:\\blank.bin", GENERIC_READ | GENERIC_WRITE, FILE_CREATE, kSync, &h, &iosb), STATUS_SUCCESS);
  std::string expect;
  // Does each write twice, to the file and to the string expect, which is the model the file is
  // compared with at the end. A failed ASSERT inside the lambda leaves only the lambda, not the
  // test.
  auto put = [&](std::int64_t at, std::string bytes) {
    LARGE_INTEGER off;
    off.QuadPart = at;
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, bytes.data(), ULONG(bytes.size()), &off, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, bytes.size());
    // Growing with zeros models a gap: bytes nobody wrote must read as 0.
    if (expect.size() < at + bytes.size()) expect.resize(at + bytes.size(), '\0');
    expect.replace(std::size_t(at), bytes.size(), bytes);
  };
  // 12288 bytes, three whole 4096-byte pages.
  const std::string z(3 * 4096, '\0');
  put(0, "head" + z + "mid" + z);           // unaligned: zeros past the end, then a tail of zeros
  put(100, std::string(20000, 'x'));      // over the zeros and past the end
  put(8192, std::string(4096, '\0'));      // zeros over written data
  put(5 * 4096 + 7, z + "end");             // past the end with a gap before it
  // Starts at 40960 and ends at 53248, beyond everything written before. The end of the file must
  // move there although each byte written is zero.
  put(10 * 4096, z);                        // a file that ends in whole blocks of zeros
  FILE_STANDARD_INFORMATION std{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &std, sizeof std, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(std.EndOfFile.QuadPart, LONGLONG(expect.size()));
  // Filled with '?', so a zero that the read fails to deliver shows up as a difference.
  std::string back(expect.size(), '?');
  LARGE_INTEGER at;
  at.QuadPart = 0;
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back.data(), ULONG(back.size()), &at, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, expect.size());
  // Compared inside EXPECT_TRUE, which keeps two strings of 53248 bytes out of a failure message.
  EXPECT_TRUE(back == expect);
  EXPECT_TRUE(files().close_handle(h));
  EXPECT_TRUE(Contents("C:\\blank.bin") == expect);
}

// Options of 0 leave out the synchronous flags, so the handle has no current position to fall back
// on and a null offset is refused.
TEST_F(ZwFiles, AsynchronousHandlesNeedOffsets) {
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(u"C:\\async.bin", FILE_WRITE_DATA | FILE_READ_DATA, FILE_CREATE, 0, &h, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>("x"), 1, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  LARGE_INTEGER at;
  // Writing one byte at offset 3 of an empty file makes it 4 bytes long, the first three being
  // zeros.
  at.QuadPart = 3;
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>("x"), 1, &at, nullptr), STATUS_SUCCESS);
  // Any non-null event is refused before the handle is looked at, so the value need not name a
  // real event.
  HANDLE event = reinterpret_cast<HANDLE>(0x40);
  EXPECT_EQ(ZwWriteFile(h, event, nullptr, nullptr, &iosb, const_cast<char*>("x"), 1, &at, nullptr),
            STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(files().close_handle(h));
  // The explicit length is needed, since the literal begins with a zero byte.
  EXPECT_EQ(Contents("C:\\async.bin"), std::string("\0\0\0x", 4));
  // Synchronous I/O needs SYNCHRONIZE access.
  EXPECT_EQ(Create(u"C:\\async.bin", FILE_WRITE_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, &h, &iosb),
            STATUS_INVALID_PARAMETER);
}

TEST_F(ZwFiles, AccessRightsAreEnforced) {
  ASSERT_TRUE(files().write_file("C:\\ro.txt", std::vector<std::uint8_t>{'a', 'b'}));
  HANDLE ro, app;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(u"C:\\ro.txt", GENERIC_READ, FILE_OPEN, kSync, &ro, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(ZwWriteFile(ro, nullptr, nullptr, nullptr, &iosb, const_cast<char*>("x"), 1, nullptr, nullptr),
            STATUS_ACCESS_DENIED);
  // This would cut the file to 0 bytes if it were let through; the contents check at the end would
  // show it.
  FILE_END_OF_FILE_INFORMATION eof{};
  EXPECT_EQ(ZwSetInformationFile(ro, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwFlushBuffersFile(ro, &iosb), STATUS_ACCESS_DENIED);
  // Append without FILE_WRITE_DATA makes the handle append-only. SYNCHRONIZE must be named,
  // because the specific right does not bring it along as the generic ones do. The open succeeds
  // while ro is still open.
  ASSERT_EQ(Create(u"C:\\ro.txt", FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN, kSync, &app, &iosb), STATUS_SUCCESS);
  LARGE_INTEGER at;
  at.QuadPart = 0;  // an append-only handle writes at the end whatever it asks
  EXPECT_EQ(ZwWriteFile(app, nullptr, nullptr, nullptr, &iosb, const_cast<char*>("c"), 1, &at, nullptr),
            STATUS_SUCCESS);
  char buf[4];
  EXPECT_EQ(ZwReadFile(app, nullptr, nullptr, nullptr, &iosb, buf, 1, &at, nullptr), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(files().close_handle(ro));
  EXPECT_TRUE(files().close_handle(app));
  EXPECT_EQ(Contents("C:\\ro.txt"), "abc");
  // The handle value is stale by now: I/O on it gives an error status, and a second close returns
  // false.
  EXPECT_EQ(ZwWriteFile(app, nullptr, nullptr, nullptr, &iosb, buf, 1, &at, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_FALSE(files().close_handle(app));
}

// The statuses tell the reasons apart: bad syntax for climbing out or a name that is not absolute,
// path not found for another drive or a missing parent, name invalid for a forbidden character.
TEST_F(ZwFiles, RefusedNamesTouchNothingOutsideTheDrive) {
  struct Case {
    const char16_t* path;
    NTSTATUS status;
  } cases[] = {
      {u"\\??\\C:\\..\\escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\??\\C:\\a\\..\\..\\escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\??\\D:\\other.txt", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\bad|name", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\sub/escape.txt", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\NoDir\\f.txt", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"plain.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  for (const auto& c : cases) {
    // The path is UTF-16, which a narrow stream does not print, so the trace identifies the row by
    // its length.
    SCOPED_TRACE(testing::Message() << std::u16string_view(c.path).size());
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    // FILE_OVERWRITE_IF would create the file if a name got through, so a missed refusal leaves a
    // trace on disk.
    EXPECT_EQ(Create(c.path, GENERIC_WRITE, FILE_OVERWRITE_IF, kSync, &h, &iosb), c.status);
    EXPECT_EQ(h, nullptr);
  }
  // Both climbing rows would land here, one level above C.
  EXPECT_FALSE(fs::exists(k.config().machine_dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(k.config().machine_dir / "C" / "NoDir"));
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  // One past FILE_OVERWRITE_IF, the highest disposition.
  EXPECT_EQ(Create(u"C:\\x", GENERIC_WRITE, 6, kSync, &h, &iosb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Create(u"C:\\x", GENERIC_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, &h, &iosb),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwCreateFile(&h, GENERIC_WRITE, nullptr, &iosb, nullptr, 0, 0, FILE_CREATE, 0, nullptr, 0),
            STATUS_INVALID_PARAMETER);
}

TEST_F(ZwFiles, DirectoriesAndRelativeOpens) {
  HANDLE dir, f;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(u"C:\\Layouts", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &dir, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_CREATED);
  EXPECT_TRUE(fs::is_directory(c() / "Layouts"));
  ASSERT_EQ(Create(u"one.lay", GENERIC_WRITE, FILE_CREATE, kSync, &f, &iosb, dir), STATUS_SUCCESS);
  // The handle lacks write access as well, yet the status is about the directory, so that check
  // comes first.
  EXPECT_EQ(ZwWriteFile(dir, nullptr, nullptr, nullptr, &iosb, const_cast<char*>("x"), 1, nullptr, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);
  // Each open into bad has to fail, so it is never closed.
  HANDLE bad;
  EXPECT_EQ(Create(u"x", GENERIC_WRITE, FILE_CREATE, kSync, &bad, &iosb, f), STATUS_OBJECT_TYPE_MISMATCH);
  // Counted from Layouts, the first ".." reaches the drive root and the second would leave it.
  EXPECT_EQ(Create(u"..\\..\\x", GENERIC_WRITE, FILE_CREATE, kSync, &bad, &iosb, dir), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(Create(u"C:\\Layouts", GENERIC_READ, FILE_OPEN, kSync, &bad, &iosb), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(Create(u"C:\\Layouts\\ONE.LAY", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE, &bad, &iosb),
            STATUS_NOT_A_DIRECTORY);
  FILE_STANDARD_INFORMATION std{};
  ASSERT_EQ(ZwQueryInformationFile(dir, &iosb, &std, sizeof std, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_TRUE(std.Directory);
  EXPECT_TRUE(files().close_handle(f));
  EXPECT_TRUE(files().close_handle(dir));
  EXPECT_TRUE(fs::exists(c() / "Layouts" / "one.lay"));
}

}  // namespace
