// The packer as a program, verify: every problem it reports, the digest entry, the image, the JSON document.
#include <gtest/gtest.h>

#include "bavupackfixture.h"

namespace {

using namespace bavupacktest;

// Adds no members to BavupackTest; the TEST_F cases below run with that fixture's setup under the
// suite name BavupackVerify.
class BavupackVerify : public BavupackTest {};

// A launcher cut short, as a stopped download leaves it: the digest entry
// at its front says how long it should be, so verify and list report it as
// cut, with both lengths, wherever the cut lies; cut right at an entry's
// end, the entries still run to the end, and verify reports the cut on the
// digest entry (and the installer the cut took as missing).
TEST_F(BavupackVerify, VerifyAndListReportACutFileAsCut)
{
    // The 3000-byte image puts the first header at offset 3000. The size check below confirms that
    // create added no padding in front of it, so every cut offset in the table can be worked out
    // by hand.
    Write("image", Image(3000));
    // The archive's bytes are fixed (139 of them, by the offsets below), so the list's length and
    // every offset behind it stay the same from run to run.
    Write("archive.tgz", FromHex(kFixedArchiveHex));
    std::string installer = I386Executable();
    // Growing the installer to 5000 bytes with 'b' gives its data room for a cut well inside it,
    // at 6000, far from any header.
    installer.resize(5000, 'b');
    Write("installapp", installer);
    // create writes the digest entry first, then the libs6 archive and the exe6 installer in the
    // order given. No generation 5 kind is packed, and the entry-end row's verdict counts what
    // that brings.
    ASSERT_EQ(Run({"create", "-o", "whole", "--launcher", "image", "--libs6", "archive.tgz", "--exe6", "installapp"})
                  .exitCode,
              0);
    const std::string whole = Read("whole");
    // The whole length as a decimal string is what every cut message quotes as the length the
    // digest entry promises.
    const std::string size = std::to_string(whole.size());
    // The image, 3000 bytes, then no padding: the list at 3000, its 272
    // bytes, then the archive's header at 3424 (its 139 bytes at 3576) and
    // the installer's at 3715 (its 5000 bytes at 3867).
    ASSERT_EQ(whole.size(), 8867u);
    // Each row cuts the file at one offset. For example, the list's text starts at 3000 + 152 =
    // 3152, so a cut at 3200 keeps 48 of its 272 bytes and the message counts within the digest
    // entry. Cuts at 3650 and 6000 fall in data, and 3738 falls in the installer's header (3715 to
    // 3867). 3715 is exactly where the archive ends.
    const struct {
        const char *name;
        size_t cut;
        bool atEntryEnd;
        std::string err; // verify's first line on standard error behind the image's
    } rows[] = {
        {"in the archive's data", 3650, false, "cut short: 3650 of " + size + " bytes"},
        {"in the installer's header", 3738, false, "cut short: 3738 of " + size + " bytes"},
        {"in the installer's data", 6000, false, "cut short: 6000 of " + size + " bytes"},
        {"in the list's text", 3200, false, "cut short: 48 of 272 bytes of the digest entry"},
        {"right after the archive", 3715, true,
         "entry at offset 3000 (digest \"SHA256SUMS\"): the file is cut short: 3715 of " + size +
             " bytes; the launcher extracts no entry of this file"},
    };
    for (const auto &row : rows) {
        // Labels any failure inside this pass with the row's name.
        SCOPED_TRACE(row.name);
        // Keeps only the first row.cut bytes, as a stopped download would leave them.
        Write("cut", whole.substr(0, row.cut));
        Result r = Run({"verify", "cut"});
        // Every cut fails verify with exit code 1, whether it lies in a header, in data or between
        // two entries.
        EXPECT_EQ(r.exitCode, 1);
        // Cut inside an entry, the file is told as cut and nothing more;
        // cut at an entry's end, it is checked as far as it goes, the image
        // first (a stand-in, not one of the images this packer ships).
        const std::string image = row.atEntryEnd ? NotShipped("cut") : "";
        // The newline search starts after the prefix, so the comparison takes the prefix plus
        // exactly the first reported line, even though the prefix may hold newlines of its own.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n', image.size())), image + "bavupack: cut: " + row.err);
        if (row.atEntryEnd) {
            // rfind(..., 0) == 0 tests that standard output starts with the image's line.
            EXPECT_EQ(r.out.rfind(ImageLine(Read("image")), 0), 0u) << r.out;
            // The cut lies between entries, so verify walks the entries that are there, and its
            // last log line holds the counts for that partial file.
            EXPECT_EQ(LastLogLine(r.out), "verdict: fail (3 errors, 2 warnings)");
            continue; // list shows the entries that are there
        }
        // A cut inside an entry gives no entry lines at all, only the verdict with one error and
        // no warnings.
        EXPECT_EQ(r.out, VerdictLine(1, 0));
        // list stops on the same cut with the same message and exit code, so both commands agree
        // on a cut file.
        r = Run({"list", "cut"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "bavupack: cut: " + row.err + "\n");
    }
}

// The digest entry comes first, so a header of its type in an entry's
// data (an installer that is itself a packed launcher) is never the one
// the launcher reads: create packs it, and verify holds the entries to the
// list at the front. Without the digest entry the same file is refused,
// as the launcher would take that header, at the file's end, for the list.
// The digest entry covers the program too, behind an image that carries
// the mark of the program's line (found where it straddles a 64 KiB read):
// a first line for every byte in front of the list, so that verify tells
// a changed byte of the image. An image without the mark, one built before
// the line existed, gets a list without it, which it can still read; a
// list without it behind an image with the mark comes from an earlier
// packer, and its program is not covered.
TEST_F(BavupackVerify, TheProgramsLineCoversTheImage)
{
    // The mark is written into the image 10 bytes before 65536, so any reader that scans for it in
    // 64 KiB blocks must join two reads to find it.
    const std::string mark = DIGEST_PROGRAM_MARK;
    std::string marked = Image(70000);
    marked.replace(65536 - 10, mark.size(), mark);
    // Same length as the marked image, but without the mark, so only the mark decides whether the
    // program's line is written.
    const std::string plain = Image(70000);
    Write("installapp", "#!/bin/true\n");
    // exe6 is allowed to be missing because only an exe5 installer is packed. Without this option
    // verify would fail on the missing kind and the exit codes below would not tell the image's
    // coverage.
    const std::vector<std::string> verify = {"verify", "--allow-missing", "exe6", "out"};
    // Warning expected only when a list without the program's line sits behind an image that
    // carries the mark.
    const std::string notCovered = "bavupack: out: warning: the digest entry has no line for the launcher image "
                                   "(packed by an earlier bavupack): its program is not covered\n";
    // Error expected when the program's line exists and the image bytes no longer hash to it.
    const std::string mismatch = "bavupack: out: launcher image: its bytes differ from the program's line in the "
                                 "digest entry (digest mismatch)\n";
    // No trailing newline here: the text is only matched as the start of a message.
    const std::string notShipped = "bavupack: out: warning: the launcher image is not one of the images this packer "
                                   "ships";
    for (const bool withMark : {true, false}) {
        SCOPED_TRACE(withMark ? "with the mark" : "without the mark");
        Write("image", withMark ? marked : plain);
        // Both passes write to "out"; --allow-missing exe6 keeps create from refusing a launcher
        // that has only exe5.
        Result r = Run({"create", "--replace", "-o", "out", "--launcher", "image", "--exe5", "installapp",
                        "--allow-missing", "exe6"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string out = Read("out");
        // The list's header is the first one behind the image.
        const size_t header = out.find(std::string("xEiL\x98\0\0\0", 8), withMark ? marked.size() : plain.size());
        ASSERT_NE(header, std::string::npos);
        // The list's text starts right after its header, EXT_HEADER_SIZE bytes further on.
        const size_t text = header + EXT_HEADER_SIZE;
        // The program's line that the marked image must get: the SHA-256 of every byte in front of
        // the list's header, a fixed field, the header's offset in decimal, and the name
        // launcher-image.
        const std::string line =
            Sha256Hex(out.substr(0, header)) + "  50726f67 " + std::to_string(header) + " launcher-image\n";
        // With the mark the list must start with exactly that line. Without it the list must not,
        // so an older image is never given a line it cannot read.
        EXPECT_EQ(out.compare(text, line.size(), line) == 0, withMark) << out.substr(text, 120);
        r = Run(verify);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // A freshly created file never triggers the not-covered warning, with or without the mark.
        EXPECT_EQ(r.err.find("not covered"), std::string::npos) << r.err;

        // A byte of the image's text changed.
        out[5000] = static_cast<char>(out[5000] ^ 0x01);
        Write("out", out);
        r = Run(verify);
        // With the mark the program's line catches the flipped bit and verify fails. Without it
        // nothing covers those bytes, and verify still passes.
        EXPECT_EQ(r.exitCode, withMark ? 1 : 0) << r.err;
        // The marked case must report the mismatch ahead of the not-shipped warning. The plain
        // case must report only the warning.
        EXPECT_EQ(r.err.rfind(withMark ? mismatch + notShipped : notShipped, 0), 0u) << r.err;
    }
    // The list of an earlier packer behind an image that reads the line.
    std::string out = Read("out");
    // Writing the mark into that file's image gives an image that reads the line, behind a list
    // that lacks it.
    out.replace(65536 - 10, mark.size(), mark);
    Write("out", out);
    Result r = Run(verify);
    // Nothing covers the image, so the flipped bit goes unnoticed and verify passes, but it must
    // warn that the program is not covered.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(notCovered), std::string::npos) << r.err;
}

TEST_F(BavupackVerify, DigestHeaderInAnEntryIsNotTheList)
{
    Write("image", Image(1000));
    // After a valid ELF file, the installer's data holds a digest-type header announcing 3 bytes,
    // followed by those 3 bytes. At the file's end these look like a tiny list.
    Write("installapp", I386Executable() + HeaderBytes(TYPE_DIGEST, 3, "fake") + "abc");
    // By default create writes the digest entry at the front, and verify reads that list rather
    // than the header buried in the installer.
    Result r = Run({"create", "-o", "out", "--launcher", "image", "--exe5", "installapp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Run({"verify", "--allow-missing", "exe6", "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The header inside the installer's data must cause no complaint that mentions the digest.
    EXPECT_EQ(r.err.find("digest"), std::string::npos) << r.err;
    // The front list covers exactly the one packed entry, the installer.
    EXPECT_NE(r.out.find("(digest \"SHA256SUMS\"): SHA-256 list of 1 entry"), std::string::npos) << r.out;
    // Without a front list the header inside the installer would be the last one of its type in
    // the file, so create refuses the file with exit code 1.
    r = Run({"create", "--no-digest", "-o", "out2", "--launcher", "image", "--exe5", "installapp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("which the launcher would take for this file's list"), std::string::npos) << r.err;
}

// Each row: a payload of one library archive and one installer, laid out
// as create lays it out (create refuses some of these archives); verify
// must report exactly what is wrong with it.
TEST_F(BavupackVerify, VerifyReportsEveryProblem)
{
    // Both members a library archive must hold, as plain top-level file names.
    const std::vector<Member> good = {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}};
    // Each row gives what goes into the archive, whether it is gzipped, the installer's bytes, and
    // the expected exit code, standard output and standard error.
    const struct {
        const char *name;
        std::vector<Member> members;
        bool gzip;
        std::string installer;
        int exitCode;
        // With @1 and @2 standing for the two entries' offsets.
        std::string out;
        std::string err;
    } rows[] = {
        {"sound, i386 installer", good, true, I386Executable(), 0,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n"
         "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         ""},
        {"archive lacks a member", {{"libpng.so.3.1.2.8", "png"}}, true, I386Executable(), 1,
         "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive lacks member "
         "libqt-mt.so.3.3.4\n"},
        {"members under ./", {{"./libpng.so.3.1.2.8", "png"}, {"./libqt-mt.so.3.3.4", "qt"}}, true,
         I386Executable(), 1, "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive member ./libpng.so.3.1.2.8 "
         "has a \"/\" in its name, not a plain file name\n"
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive member ./libqt-mt.so.3.3.4 "
         "has a \"/\" in its name, not a plain file name\n"
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive holds ./libpng.so.3.1.2.8, "
         "not the top-level member libpng.so.3.1.2.8\n"
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive holds ./libqt-mt.so.3.3.4, "
         "not the top-level member libqt-mt.so.3.3.4\n"},
        {"archive not compressed", good, false, I386Executable(), 1,
         "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive is a tar archive, but not "
         "gzip-compressed\n"},
        // The kernel runs a script from its #! line.
        {"installer is a script", good, true, "#!/bin/sh\nexit 0\n", 0,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n"
         "entry at offset @2 (exe5 \"installapp\"): script for /bin/sh\n",
         ""},
        {"installer is text without #!", good, true, "exit 0\n", 1,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n",
         "bavupack: out: entry at offset @2 (exe5 \"installapp\"): installer is not an ELF file, nor a script that "
         "starts with #!/\n"},
        {"installer is a shared object", good, true, SharedObject(), 1,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n",
         "bavupack: out: entry at offset @2 (exe5 \"installapp\"): installer is an ELF shared object for x86-64, "
         "not an executable\n"
         "bavupack: out: entry at offset @2 (exe5 \"installapp\"): installer is an ELF file for x86-64 (64-bit); "
         "the launcher image is for i386 (32-bit)\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Rewrites libs.tgz for each row, as a tar archive that is gzipped only when row.gzip is
        // set.
        WriteTar("libs.tgz", row.members, row.gzip);
        // The installer's header follows the 4096-byte image, the archive's 152-byte header and
        // its data. For example, a 200-byte archive would put it at 4096 + 152 + 200 = 4448.
        const uint64_t second = 4096 + 152 + Read("libs.tgz").size();
        // The offsets here assume no padding. The test stops if a header would start in the last
        // 12 bytes of a 4 KiB block, where the message says padding would be needed.
        ASSERT_LE(second % 4096, 4096u - 12) << "the second header would need padding";
        // The digest entry's header follows the installer's 152-byte header and data.
        const uint64_t digestAt = second + 152 + row.installer.size();
        ASSERT_LE(digestAt % 4096, 4096u - 12) << "the digest entry's header would need padding";
        const std::string image = Image(4096);
        // Entries lays out the two entries with a digest entry behind them, at digestAt, as
        // DigestFound below expects.
        Write("out", image + Entries({{TYPE_LIBS5, "libs.tgz", Read("libs.tgz")},
                                      {TYPE_EXE5, "installapp", row.installer}}));

        // Replaces every @1 with the archive's offset, 4096, and every @2 with the installer's
        // offset. Each loop runs until find returns npos, so repeated markers in a row's text all
        // change.
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@1")) != std::string::npos;)
                text.replace(at, 2, "4096");
            for (size_t at; (at = text.find("@2")) != std::string::npos;)
                text.replace(at, 2, std::to_string(second));
            return text;
        };
        // Generation 6 is left out on purpose here; what that brings is
        // VerifyReportsMissingKinds's subject.
        const std::vector<std::string> allow = {"--allow-missing", "libs6", "--allow-missing", "exe6"};
        // verify gets the two --allow-missing options before the file name.
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), allow.begin(), allow.end());
        args.push_back("out");
        Result r = Run(args);
        // Each expected problem is one newline-ended line of row.err, so counting newlines gives
        // the error count verify must report.
        const int rowErrors = static_cast<int>(std::count(row.err.begin(), row.err.end(), '\n'));
        EXPECT_EQ(r.exitCode, row.exitCode);
        // Standard output: the image's line, a line for each entry that passes, the digest entry
        // found with 2 entries, the two allowed kinds, then the verdict. Its one warning is the
        // not-shipped image, which also opens standard error.
        EXPECT_EQ(r.out, ImageLine(image) + expand(row.out) + DigestFound(digestAt, 2) + AllowedLine("libs6") +
                             AllowedLine("exe6") + VerdictLine(rowErrors, 1));
        EXPECT_EQ(r.err, NotShipped("out") + expand(row.err));

        // The JSON document holds the same problems, entry by entry.
        args.insert(args.begin() + 1, "--json");
        Result j = Run(args);
        EXPECT_EQ(j.exitCode, row.exitCode);
        // In JSON mode nothing is written to standard error: every problem must be in the
        // document.
        EXPECT_EQ(j.err, "");
        const Json doc = ParseJson(j.out);
        const std::string offsets[] = {"4096", std::to_string(second)};
        const std::string labels[] = {"(libs5 \"libs.tgz\")", "(exe5 \"installapp\")"};
        int errors = 0;
        // Two entries plus the digest entry at index 2, which passes in every row.
        ASSERT_EQ(doc["entries"].size(), 3u);
        EXPECT_EQ(doc["entries"][2]["verdict"], "pass");
        for (size_t i = 0; i < 2; i++) {
            // Each problem line starts with this prefix, so the per-entry problems can be cut out
            // of the plain-text stderr.
            const std::string prefix = "bavupack: out: entry at offset " + offsets[i] + " " + labels[i] + ": ";
            std::vector<std::string> problems;
            const std::string err = expand(row.err);
            // Collects each line that starts with the prefix, without the prefix, and continues
            // from that line's newline. Every line in row.err ends with '\n', so end is always
            // found.
            for (size_t at = 0; (at = err.find(prefix, at)) != std::string::npos;) {
                size_t end = err.find('\n', at);
                problems.push_back(err.substr(at + prefix.size(), end - at - prefix.size()));
                at = end;
            }
            // The document's error count must equal the sum of problems over both entries.
            errors += static_cast<int>(problems.size());
            const Json &e = doc["entries"][i];
            EXPECT_EQ(e["offset"], std::stoull(offsets[i]));
            EXPECT_EQ(e["problems"], Json(problems));
            // An entry fails exactly when it has at least one problem.
            EXPECT_EQ(e["verdict"], problems.empty() ? "pass" : "fail");
        }
        EXPECT_EQ(doc["errors"], errors);
        EXPECT_EQ(doc["warnings"], 1);
        // Rows that exit 0 still carry the not-shipped warning, so their verdict is "warn", not
        // "pass".
        EXPECT_EQ(doc["verdict"], row.exitCode == 0 ? "warn" : "fail");
        // Both generation 6 kinds are listed as missing, with severity "allowed".
        EXPECT_EQ(doc["missing"], Json::array({Missing("libs6", "allowed"), Missing("exe6", "allowed")}));
    }
}

// Files that create would refuse, built by hand: verify runs the launcher's
// search and names what it finds first.
TEST_F(BavupackVerify, VerifyReportsEntriesTheSearchMisses)
{
    // Both members the library archive needs, gzipped.
    WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    const std::string archive = Read("libs.tgz");

    const std::string image = Image(200);
    // Entry writes a header and data with no digest entry. The same archive is packed twice as
    // libs5, under the names a.tgz and b.tgz.
    const std::string twice = image + Entry(TYPE_LIBS5, archive, "a.tgz") +
                              Entry(TYPE_LIBS5, archive, "b.tgz");
    Write("twice", twice);
    // Every other kind is allowed to be missing, so only the duplicate and the absent list are
    // left to report.
    Result r = Run({"verify", "--allow-missing", "libs6", "--allow-missing", "exe5", "--allow-missing", "exe6", "twice"});
    // The second copy sits behind the image, the first header and the archive: 200 + 152 + archive
    // size.
    const std::string second = std::to_string(200 + 152 + archive.size());
    EXPECT_EQ(r.exitCode, 1);
    // Only the first libs5 gets an entry line. The verdict's one error is the duplicate, and its
    // two warnings are the not-shipped image and the missing digest entry.
    EXPECT_EQ(r.out, ImageLine(image) +
                         "entry at offset 200 (libs5 \"a.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
                         "libqt-mt.so.3.3.4\n" +
                         AllowedLine("libs6") + AllowedLine("exe5") + AllowedLine("exe6") + VerdictLine(1, 2));
    // No digest entry: its list cannot name one type twice.
    EXPECT_EQ(r.err, NotShipped("twice") + "bavupack: twice: entry at offset " + second +
                         " (libs5 \"b.tgz\"): the launcher's search finds a header of its type at offset 200 "
                         "first, an earlier entry of the same type\n"
                         "bavupack: twice: " + kNoDigest);

    // Two digest entries: the launcher takes the last one from the file's
    // last bytes, so the first is never read; the second is not where a
    // search from the start finds its type first.
    const std::string installer = I386Executable();
    // The image, the installer, and a digest entry behind it.
    const std::string once = image + Entries({{TYPE_EXE5, "installapp", installer}});
    // The offset of that digest entry's header: 200 + 152 + installer size.
    const uint64_t firstList = 200 + 152 + installer.size();
    // once.substr(firstList) is the whole digest entry, header and text, so the file ends with a
    // second copy of it, at once.size().
    Write("two lists", once + once.substr(firstList));
    r = Run({"verify", "--allow-missing", "libs5", "--allow-missing", "libs6", "--allow-missing", "exe6", "two lists"});
    EXPECT_EQ(r.exitCode, 1);
    // No line says a digest entry was found. Both copies are reported as errors, the first as
    // never read and the second as shadowed by the first.
    EXPECT_EQ(r.out, ImageLine(image) + "entry at offset 200 (exe5 \"installapp\"): ELF executable for i386\n" +
                         AllowedLine("libs5") + AllowedLine("libs6") + AllowedLine("exe6") + VerdictLine(2, 1));
    EXPECT_EQ(r.err, NotShipped("two lists") + "bavupack: two lists: entry at offset " + std::to_string(firstList) +
                         " (digest \"SHA256SUMS\"): the launcher never reads this digest entry: it takes the one at "
                         "the file's front, or the last one in the file's last 64 KiB\n"
                         "bavupack: two lists: entry at offset " + std::to_string(once.size()) +
                         " (digest \"SHA256SUMS\"): the launcher's search finds a header of its type at offset " +
                         std::to_string(firstList) + " first, an earlier entry of the same type\n");

    // The stray record's dataSize leads nowhere, so the payload still starts
    // at the real entry.
    std::string strayImage = Image(400);
    // Overwrites 152 bytes of the image, from offset 150, with an exe5 header claiming 9999 bytes
    // of data. The image stays 400 bytes long.
    strayImage.replace(150, 152, HeaderBytes(TYPE_EXE5, 9999, "fake"));
    // The real installer and its digest entry follow the 400-byte image.
    Write("stray", strayImage + Entries({{TYPE_EXE5, "installapp", installer}}));
    r = Run({"verify", "--allow-missing", "libs5", "--allow-missing", "libs6", "--allow-missing", "exe6", "stray"});
    EXPECT_EQ(r.exitCode, 1);
    // The digest entry is still found right behind the real installer, so the stray header's size
    // moved nothing.
    EXPECT_EQ(r.out, ImageLine(strayImage) + DigestFound(strayImage.size() + 152 + installer.size(), 1) +
                         AllowedLine("libs5") + AllowedLine("libs6") + AllowedLine("exe6") + VerdictLine(1, 1));
    // The real exe5 entry at 400 is reported because a search from the start meets the stray
    // header at 150 first.
    EXPECT_EQ(r.err, NotShipped("stray") + "bavupack: stray: entry at offset " + std::to_string(strayImage.size()) +
                         " (exe5 \"installapp\"): the launcher's search finds a header of its type at offset 150 "
                         "first, in the image\n");
}

// A launcher without one kind passes the search and every entry's check,
// yet fails on every host of that generation: each row leaves out kinds,
// some allowed with --allow-missing, and gets the verdict that brings.
TEST_F(BavupackVerify, VerifyReportsMissingKinds)
{
    WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    const std::string archive = Read("libs.tgz");
    const std::string installer = I386Executable();
    // Each kind with its type, its data and the entry line verify prints for it. data refers to
    // archive or installer, which outlive this table.
    const struct {
        const char *kind;
        uint32_t type;
        const std::string &data;
        const char *summary;
    } kinds[] = {
        {"libs5", TYPE_LIBS5, archive, "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4"},
        {"libs6", TYPE_LIBS6, archive, "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4"},
        {"exe5", TYPE_EXE5, installer, "ELF executable for i386"},
        {"exe6", TYPE_EXE6, installer, "ELF executable for i386"},
    };
    // Each row names the kinds left out and those passed to --allow-missing. A missing libs kind
    // is a warning and a missing exe kind an error, unless it is allowed, which makes it
    // "allowed". Allowing a kind that is present changes nothing.
    const struct {
        const char *name;
        std::vector<std::string> absent;
        std::vector<std::string> allowed;
        int exitCode;
        std::vector<std::pair<std::string, std::string>> missing; // kind, severity
        const char *verdict;
    } rows[] = {
        {"every kind", {}, {}, 0, {}, "pass"},
        {"every kind, one allowed to miss", {}, {"exe5"}, 0, {}, "pass"},
        {"no libs5", {"libs5"}, {}, 0, {{"libs5", "warning"}}, "warn"},
        {"no libs6", {"libs6"}, {}, 0, {{"libs6", "warning"}}, "warn"},
        {"no exe5", {"exe5"}, {}, 1, {{"exe5", "error"}}, "fail"},
        {"no exe6", {"exe6"}, {}, 1, {{"exe6", "error"}}, "fail"},
        {"no exe6, allowed", {"exe6"}, {"exe6"}, 0, {{"exe6", "allowed"}}, "pass"},
        {"no libs6, allowed", {"libs6"}, {"libs6"}, 0, {{"libs6", "allowed"}}, "pass"},
        {"no exe5, only exe6 allowed", {"exe5"}, {"exe6"}, 1, {{"exe5", "error"}}, "fail"},
        {"generation 6 only, generation 5 allowed", {"libs5", "exe5"}, {"libs5", "exe5"}, 0,
         {{"libs5", "allowed"}, {"exe5", "allowed"}}, "pass"},
        {"generation 6 only, nothing allowed", {"libs5", "exe5"}, {}, 1, {{"libs5", "warning"}, {"exe5", "error"}},
         "fail"},
        {"installers only", {"libs5", "libs6"}, {}, 0, {{"libs5", "warning"}, {"libs6", "warning"}}, "warn"},
    };
    // A pass needs an image this packer ships; a build without one (the
    // sanitizers') packs a stand-in, whose warning then comes on top.
    const std::string shippedImage = ShippedI386Image();
    // A build without a shipped image gives an empty string. Image(4096) is then packed, and its
    // not-shipped warning adds one warning to every row.
    const bool standIn = shippedImage.empty();
    const std::string image = standIn ? Image(4096) : shippedImage;
    const std::string imageLine = standIn ? ImageLine(image) : ShippedI386Line();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Entries are appended behind the image in the table's order, each named after its kind.
        std::string file = image;
        std::string out;
        std::vector<std::pair<std::string, uint64_t>> present; // kind, offset
        std::vector<DigestedEntry> listed;
        for (const auto &k : kinds) {
            // Skips the kinds this row leaves out.
            if (std::find(row.absent.begin(), row.absent.end(), k.kind) != row.absent.end())
                continue;
            // Offsets are taken straight from the file's length, which holds only if no header
            // needs padding.
            ASSERT_LE(file.size() % 4096, 4096u - 12) << "a header would need padding";
            out += "entry at offset " + std::to_string(file.size()) + " (" + k.kind + " \"" + k.kind +
                   "\"): " + k.summary + "\n";
            // Records kind and offset in file order for the JSON check below.
            present.emplace_back(k.kind, file.size());
            file += Entry(k.type, k.data, k.kind);
            // Each present entry gets a line in the digest entry's text.
            listed.push_back({k.type, k.kind, k.data});
        }
        ASSERT_LE(file.size() % 4096, 4096u - 12) << "the digest entry's header would need padding";
        out += DigestFound(file.size(), listed.size());
        present.emplace_back("digest", file.size());
        // The digest entry goes last, covering exactly the entries written.
        file += Entry(TYPE_DIGEST, DigestText(listed), kDigestName);
        Write("out", file);
        std::string err = standIn ? NotShipped("out") : "";
        int errors = 0;
        // The not-shipped image counts as one warning before any missing kind is counted.
        int warnings = standIn ? 1 : 0;
        Json missing = Json::array();
        // For each missing kind, in the row's order: "allowed" adds a line to standard output,
        // "warning" adds a stderr warning, and anything else adds an error with the
        // --allow-missing hint.
        for (const auto &[kind, severity] : row.missing) {
            missing.push_back(Missing(kind, severity));
            if (severity == "allowed") {
                out += AllowedLine(kind);
            } else if (severity == "warning") {
                err += "bavupack: out: warning: no " + kind + " entry: " + Consequence(kind) + "\n";
                warnings++;
            } else {
                err += "bavupack: out: no " + kind + " entry: " + Consequence(kind) + " (--allow-missing " + kind +
                       " accepts that)\n";
                errors++;
            }
        }

        std::vector<std::string> args = {"verify"};
        // One --allow-missing option per allowed kind.
        for (const std::string &kind : row.allowed) {
            args.push_back("--allow-missing");
            args.push_back(kind);
        }
        args.push_back("out");
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        // Standard output: the image's line, each present entry, the digest entry found, the
        // allowed lines, and the verdict with the counted errors and warnings.
        EXPECT_EQ(r.out, imageLine + out + VerdictLine(errors, warnings));
        EXPECT_EQ(r.err, err);

        args.insert(args.begin() + 1, "--json");
        r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.err, "");
        const Json doc = ParseJson(r.out);
        // The document has one entry per present entry, the digest entry included, in file order,
        // with the offsets recorded above, and every one passes.
        ASSERT_EQ(doc["entries"].size(), present.size());
        for (size_t i = 0; i < present.size(); i++) {
            EXPECT_EQ(doc["entries"][i]["kind"], present[i].first);
            EXPECT_EQ(doc["entries"][i]["offset"], present[i].second);
            EXPECT_EQ(doc["entries"][i]["verdict"], "pass");
        }
        EXPECT_EQ(doc["missing"], missing);
        EXPECT_EQ(doc["errors"], errors);
        EXPECT_EQ(doc["warnings"], warnings);
        // A not-shipped image turns an expected "pass" into "warn". "warn" and "fail" stay as they
        // are.
        EXPECT_EQ(doc["verdict"], standIn && strcmp(row.verdict, "pass") == 0 ? "warn" : row.verdict);
    }
}

// Each row damages a launcher as create writes it, in an entry's data or
// header or in the digest entry's text, or gives it a list that does not
// fit the file. verify must name each entry the launcher will refuse, plain
// and in JSON, list must show the digests as stored, and extract must
// refuse the installer exactly when the launcher does. The entries are
// fixed bytes, so every report is written out as it must read.
TEST_F(BavupackVerify, VerifyHoldsEveryEntryToTheDigestEntry)
{
    Write("libs.tgz", FromHex(kFixedArchiveHex));
    Write("installapp", I386Executable());
    Write("blob", "blob data");
    const std::string image = Image(4096);
    Write("image", image);
    // --entry adds an entry of the given type number holding blob's bytes. SOURCE_DATE_EPOCH=0
    // gives every header time stamp 0, which is what the documents below hold.
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--libs5", "libs.tgz", "--exe5", "installapp",
                   "--entry", "0x12345678=blob"},
                  {"SOURCE_DATE_EPOCH=0"})
                  .exitCode,
              0);
    using Entries = std::vector<DigestedEntry>;
    // The three entries as create packed them, in command-line order. The rows change their data
    // or names before the file is assembled.
    Entries sound = {
        {TYPE_LIBS5, "libs.tgz", Read("libs.tgz")},
        {TYPE_EXE5, "installapp", Read("installapp")},
        {0x12345678, "blob", Read("blob")},
    };
    // The digest entry built from the three entries' lines.
    const DigestedEntry digest = {TYPE_DIGEST, kDigestName, DigestText(sound)};
    // Builds the file by hand: the image, then each entry's header and data, with no padding.
    auto assemble = [&](const Entries &entries) {
        std::string file = image;
        for (const DigestedEntry &e : entries)
            file += Entry(e.type, e.data, e.name);
        return file;
    };
    Entries created = {digest};
    created.insert(created.end(), sound.begin(), sound.end());
    // create's output must be byte for byte the image, the digest entry, then the three entries.
    ASSERT_TRUE(Read("launcher") == assemble(created)) << "create wrote another digest entry, or not first";
    // The rows below hold verify, list and extract to files laid out as
    // earlier packers wrote them, the digest entry last, which launchers
    // and the packer keep reading as they did.
    sound.push_back(digest);

    // What verify reports of an entry that is as create wrote it: checked
    // against its line in the digest entry, or with no list to check it
    // against (none in the file, or one that cannot be read).
    const Json archive = ParseJson(R"({"kind": "libs5", "type": 1281966645, "name": "libs.tgz", "offset": 4096,
        "size": 139, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
        "sha256": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
        "sha256_computed": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
        "sha256_match": true, "verdict": "pass",
        "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4", "problems": []})");
    // The same archive entry with no readable list to check it against: both sha256 and
    // sha256_match are null, yet it still passes its own checks.
    const Json archiveUnlisted = ParseJson(R"({"kind": "libs5", "type": 1281966645, "name": "libs.tgz",
        "offset": 4096, "size": 139, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
        "sha256_match": null, "verdict": "pass",
        "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4", "problems": []})");
    // Offsets follow from 152-byte headers: 4096 + 152 + 139 = 4387 for the installer, 4387 + 152
    // + 56 = 4595 for blob, and 4595 + 152 + 9 = 4756 for the digest entry.
    const Json installer = ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
        "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
        "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
        "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
        "sha256_match": true, "verdict": "pass", "found": "ELF executable for i386", "problems": []})");
    const Json installerUnlisted = ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp",
        "offset": 4387, "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
        "sha256_match": null, "verdict": "pass", "found": "ELF executable for i386", "problems": []})");
    // An entry of a type verify does not know is still held to its digest line, but its verdict is
    // "unchecked", not "pass".
    const Json blob = ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4595,
        "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
        "sha256": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
        "sha256_computed": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
        "sha256_match": true, "verdict": "unchecked", "found": "unknown type, not checked", "problems": []})");
    const Json blobUnlisted = ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4595,
        "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
        "sha256_match": null, "verdict": "unchecked", "found": "unknown type, not checked", "problems": []})");
    // Three lines of 88, 89 and 82 bytes and its own line of 90.
    const Json list = ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
        "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "501577e95b13cfd72ae9b5dc8bee74a2448e10167ef94ff3840d30d0a68ff36c",
        "sha256_match": null, "verdict": "pass", "found": "SHA-256 list of 3 entries", "problems": []})");
    // verify's line for each entry that passes.
    const std::string archiveLine =
        "entry at offset 4096 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4\n";
    // The entry lines verify prints on standard output for entries that pass. A failing entry gets
    // a stderr message instead.
    const std::string installerLine = "entry at offset 4387 (exe5 \"installapp\"): ELF executable for i386\n";
    const std::string blobLine = "entry at offset 4595 (0x12345678 \"blob\"): unknown type, not checked\n";
    const std::string listLine = "entry at offset 4756 (digest \"SHA256SUMS\"): SHA-256 list of 3 entries\n";
    // The generation that verify is told may be missing.
    const std::string allowed =
        "no libs6 entry, allowed: hosts with libstdc++.so.6 that lack libpng.so.3 or libqt-mt.so.3 get neither "
        "installed, and the installer runs without them\n"
        "no exe6 entry, allowed: every host with libstdc++.so.6 ends with exit 4 and runs no installer\n";
    // The two kinds the verify options allow to be missing, as the document reports them.
    const Json missing = ParseJson(R"([
        {"kind": "libs6", "severity": "allowed", "consequence": "hosts with libstdc++.so.6 that lack libpng.so.3 or )"
        R"(libqt-mt.so.3 get neither installed, and the installer runs without them"},
        {"kind": "exe6", "severity": "allowed",
         "consequence": "every host with libstdc++.so.6 ends with exit 4 and runs no installer"}])");
    // extract's log of a good run for the installer. Failing rows end their log with their reason
    // instead.
    const std::string extractedLog = "EXTENDED_FILE_HEADER_EX - success!!!\n"
                                     "Extract to installapp \n"
                                     "Header 45784535 found\n"
                                     "to extract d/installapp \n"
                                     "d/installapp open 5\n"
                                     "d/installapp size is 56\n"
                                     "Success reading d/installapp\n";
    // Builds the whole verify document for the file "out" in the key order verify writes.
    auto report = [](const std::vector<Json> &entries, int errors, int warnings, const char *verdict,
                     const Json &absent) {
        return Json{{"file", "out"},     {"entries", entries},   {"missing", absent},
                    {"errors", errors}, {"warnings", warnings}, {"verdict", verdict}};
    };

    // damage edits the entries before assembly: index 0 is the archive, 1 the installer, 2 blob
    // and 3 the digest entry. listError is the text list reports as digest_error, and extracted
    // tells whether extract must succeed.
    const struct {
        const char *name;
        std::function<void(Entries *entries)> damage;
        int exitCode;
        std::string out;       // verify's
        std::string err;       // verify's
        Json json;             // verify --json's document
        std::string listError; // list --json's digest_error; "": none
        std::string log;       // extract's log of the installer
        bool extracted;
    } rows[] = {
        {"sound", [](Entries *) {}, 0,
         archiveLine + installerLine + blobLine + listLine + allowed,
         "", report({archive, installer, blob, list}, 0, 0, "pass", missing), "", extractedLog, true},
        // The gzip header's time stamp: the archive still reads.
        {"a byte of the library archive", [](Entries *e) { (*e)[0].data[4] ^= 1; }, 1,
         installerLine + blobLine + listLine + allowed,
         "bavupack: out: entry at offset 4096 (libs5 \"libs.tgz\"): digest mismatch: the SHA-256 of its data is "
         "568f20c77daeec6ecbf1e8b1b98d5cc1e67dce384ab011bc0397cd654d7a39b3, its line in the digest entry says "
         "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3\n",
         report({ParseJson(R"({"kind": "libs5", "type": 1281966645, "name": "libs.tgz", "offset": 4096,
                     "size": 139, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
                     "sha256_computed": "568f20c77daeec6ecbf1e8b1b98d5cc1e67dce384ab011bc0397cd654d7a39b3",
                     "sha256_match": false, "verdict": "fail",
                     "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4",
                     "problems": ["digest mismatch: the SHA-256 of its data is )"
                     R"(568f20c77daeec6ecbf1e8b1b98d5cc1e67dce384ab011bc0397cd654d7a39b3, )"
                     R"(its line in the digest entry says )"
                     R"(8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3"]})"),
                 installer, blob, list},
                1, 0, "fail", missing),
         "", extractedLog, true},
        {"the installer's last byte", [](Entries *e) { (*e)[1].data.back() ^= 1; }, 1,
         archiveLine + blobLine + listLine + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapp\"): digest mismatch: the SHA-256 of its data is "
         "b5b43d9dd2b204c3009ce2568a25adbb8078b88e0d76d0a6931a53be27bd8e90, its line in the digest entry says "
         "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
                     "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_computed": "b5b43d9dd2b204c3009ce2568a25adbb8078b88e0d76d0a6931a53be27bd8e90",
                     "sha256_match": false, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: the SHA-256 of its data is )"
                     R"(b5b43d9dd2b204c3009ce2568a25adbb8078b88e0d76d0a6931a53be27bd8e90, )"
                     R"(its line in the digest entry says )"
                     R"(aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f"]})"),
                 blob, list},
                1, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "to extract d/installapp \n"
         "d/installapp open 5\n"
         "d/installapp size is 56\n"
         "d/installapp digest mismatch: entry [installapp] is damaged\n",
         false},
        // The launcher never reads it, but a file with a damaged entry is a
        // damaged file.
        {"a byte of an entry of no known type", [](Entries *e) { (*e)[2].data[0] ^= 1; }, 1,
         archiveLine + installerLine + listLine + allowed,
         "bavupack: out: entry at offset 4595 (0x12345678 \"blob\"): digest mismatch: the SHA-256 of its data is "
         "6d04e1bb4ec7b6ebca7040d1bc915fcb1be6566bf01ee54ae3c71b42349ece48, its line in the digest entry says "
         "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc\n",
         report({archive, installer,
                 ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4595,
                     "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
                     "sha256_computed": "6d04e1bb4ec7b6ebca7040d1bc915fcb1be6566bf01ee54ae3c71b42349ece48",
                     "sha256_match": false, "verdict": "fail", "found": "unknown type, not checked",
                     "problems": ["digest mismatch: the SHA-256 of its data is )"
                     R"(6d04e1bb4ec7b6ebca7040d1bc915fcb1be6566bf01ee54ae3c71b42349ece48, )"
                     R"(its line in the digest entry says )"
                     R"(61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc"]})"),
                 list},
                1, 0, "fail", missing),
         "", extractedLog, true},
        // Its data matches its line; its header does not.
        {"the installer's stored name", [](Entries *e) { (*e)[1].name = "installapq"; }, 1,
         archiveLine + blobLine + listLine + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapq\"): digest mismatch: its header differs from its "
         "line in the digest entry, which says 56 bytes, \"installapp\"\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapq", "offset": 4387,
                     "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_match": true, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: its header differs from its line in the digest entry, which )"
                     R"(says 56 bytes, \"installapp\""]})"),
                 blob, list},
                1, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapq \n"
         "Header 45784535 found\n"
         "Entry [installapq] digest mismatch: its header differs from its line in the digest entry\n",
         false},
        // Everything behind it lies one byte further on.
        {"the installer one byte longer", [](Entries *e) { (*e)[1].data += '\0'; }, 1,
         archiveLine + "entry at offset 4596 (0x12345678 \"blob\"): unknown type, not checked\n"
             "entry at offset 4757 (digest \"SHA256SUMS\"): SHA-256 list of 3 entries\n" + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapp\"): digest mismatch: its header differs from its "
         "line in the digest entry, which says 56 bytes, \"installapp\"\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
                     "size": 57, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_computed": "21a8590a88822cdcd920223d388bbc4ec8247317ca28eed96282996e2c9e38c6",
                     "sha256_match": false, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: its header differs from its line in the digest entry, which )"
                     R"(says 56 bytes, \"installapp\""]})"),
                 ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4596,
                     "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
                     "sha256_computed": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
                     "sha256_match": true, "verdict": "unchecked", "found": "unknown type, not checked",
                     "problems": []})"),
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4757,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "501577e95b13cfd72ae9b5dc8bee74a2448e10167ef94ff3840d30d0a68ff36c",
                     "sha256_match": null, "verdict": "pass", "found": "SHA-256 list of 3 entries",
                     "problems": []})")},
                1, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "Entry [installapp] digest mismatch: its header differs from its line in the digest entry\n",
         false},
        // A list that cannot be read checks nothing: verify says it once, on
        // the digest entry, and extract takes nothing out.
        {"a digit of the first line's digest",
         [](Entries *e) {
             // The list's first byte is the first hex digit of the archive's digest. Swapping it
             // between '0' and '1' always changes it.
             std::string &t = (*e)[3].data;
             t[0] = t[0] == '0' ? '1' : '0';
         },
         1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: its own digest does "
         "not match; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "e9318167d9d15fe6c065899d1f1901baf3ad8e536986f87d9ab5d791bb5db840",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: its own digest does not match; the launcher extracts )"
                     R"(no entry of this file"]})")},
                1, 0, "fail", missing),
         "its own digest does not match",
         "err: digest entry [SHA256SUMS] of out is damaged: its own digest does not match\n",
         false},
        {"the blank after the first line's digest", [](Entries *e) { (*e)[3].data[64] = 'x'; }, 1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: line 1 is not a "
         "digest line; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "cbc3e39cdeae3b9a7f41ff17f7b1c6e2980cf3967500abdcb0d72a4d066e4ff5",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: line 1 is not a digest line; the launcher extracts no )"
                     R"(entry of this file"]})")},
                1, 0, "fail", missing),
         "line 1 is not a digest line",
         "err: digest entry [SHA256SUMS] of out is damaged: line 1 is not a digest line\n",
         false},
        {"a digit of the list's own digest",
         [](Entries *e) {
             std::string &t = (*e)[3].data;
             // The text ends in '\n', so searching backward from size() - 2 finds the newline in
             // front of the last line. The byte after it is the first digit of the list's own
             // digest.
             char &c = t[t.rfind('\n', t.size() - 2) + 1];
             // Swapping '0' and '1' changes that digit whatever it was.
             c = c == '0' ? '1' : '0';
         },
         1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: its own digest does "
         "not match; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "efcbbaf82f68d085ac2e2681c356e60fb458deb033415c2e01be5df8e9424146",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: its own digest does not match; the launcher extracts )"
                     R"(no entry of this file"]})")},
                1, 0, "fail", missing),
         "its own digest does not match",
         "err: digest entry [SHA256SUMS] of out is damaged: its own digest does not match\n",
         false},
        {"the list cut after its first line",
         [](Entries *e) {
             std::string &t = (*e)[3].data;
             // Keeps the first line and its newline, 88 bytes, dropping the two other lines and
             // the list's own line.
             t.resize(t.find('\n') + 1);
         },
         1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: it ends without its "
         "own line; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 88, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "a98d45e9ae87df25dd2769423ed7f9461bebe1ad63057e23448a8e1b41eb6e2c",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: it ends without its own line; the launcher extracts no )"
                     R"(entry of this file"]})")},
                1, 0, "fail", missing),
         "it ends without its own line",
         "err: digest entry [SHA256SUMS] of out is damaged: it ends without its own line\n",
         false},
        {"more bytes than a list can hold", [](Entries *e) { (*e)[3].data = std::string(4000, '0'); }, 1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: 4000 bytes, more "
         "than a list of 16 entries can hold; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 4000, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "e0c86d747799286ea27feefe36b162afede5eaa45bfb0b13e1c6f92b43a21141",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: 4000 bytes, more than a list of 16 entries can hold; )"
                     R"(the launcher extracts no entry of this file"]})")},
                1, 0, "fail", missing),
         "4000 bytes, more than a list of 16 entries can hold",
         "err: digest entry [SHA256SUMS] of out is damaged: 4000 bytes, more than a list of 16 entries can hold\n",
         false},
        // A list that reads, lines of 88, 82 and 82 bytes and its own of 90,
        // but does not fit the file: each side's problem is told where it is.
        {"a list without the installer's line, with one for no entry",
         [](Entries *e) { (*e)[3].data = DigestText({(*e)[0], (*e)[2], {0x77777777, "gone", "x"}}); }, 1,
         archiveLine + blobLine + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapp\"): digest mismatch: the digest entry has no line "
         "for its type\n"
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): its line for 0x77777777 \"gone\" (1 bytes) "
         "names no entry of the file\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
                     "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_match": null, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: the digest entry has no line for its type"]})"),
                 blob,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 342, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "a770a114f9214e98d4f4a721403cf225c43ea3f1ec9f2580148c2cd40c270f68",
                     "sha256_match": null, "verdict": "fail", "found": "SHA-256 list of 3 entries",
                     "problems": ["its line for 0x77777777 \"gone\" (1 bytes) names no entry of the file"]})")},
                2, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "Entry [installapp] digest mismatch: the digest entry has no line for its type\n",
         false},
        // Nothing is checked, and verify and extract say so.
        {"no digest entry", [](Entries *e) { e->pop_back(); }, 0,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: warning: no digest entry: the launcher cannot verify the entries\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted}, 0, 1, "warn",
                ParseJson(R"([
                    {"kind": "libs6", "severity": "allowed", "consequence": "hosts with libstdc++.so.6 that lack )"
                    R"(libpng.so.3 or libqt-mt.so.3 get neither installed, and the installer runs without them"},
                    {"kind": "exe6", "severity": "allowed",
                     "consequence": "every host with libstdc++.so.6 ends with exit 4 and runs no installer"},
                    {"kind": "digest", "severity": "warning",
                     "consequence": "the launcher cannot verify the entries"}])")),
         "", "No digest entry in out: the entries are not verified\n" + extractedLog, true},
    };
    // The generation 6 kinds are allowed to be missing, so a sound file passes with no error.
    const std::vector<std::string> verifyArgs = {"verify", "--allow-missing", "libs6", "--allow-missing", "exe6", "out"};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the sound entries, the digest entry last, and damages its own copy.
        Entries entries = sound;
        row.damage(&entries);
        Write("out", assemble(entries));

        // The row's expected document, adjusted by WithFakeImage for the image packed here. Its
        // error and warning counts also feed the plain verdict line.
        const Json json = WithFakeImage(row.json, image);
        Result r = Run(verifyArgs);
        EXPECT_EQ(r.exitCode, row.exitCode);
        // The plain report: the image's line, the row's entry lines, then a verdict line with the
        // document's counts.
        EXPECT_EQ(r.out, ImageLine(image) + row.out + VerdictLine(json["errors"], json["warnings"]));
        // Standard error always opens with the not-shipped warning for this image.
        EXPECT_EQ(r.err, NotShipped("out") + row.err);

        std::vector<std::string> args = verifyArgs;
        args.insert(args.begin() + 1, "--json");
        r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.err, "");
        // The whole parsed document must equal the expected one, entry by entry and field by
        // field.
        EXPECT_EQ(ParseJson(r.out), json);

        // list shows the digests as the digest entry stores them: those
        // verify reports as "sha256".
        r = Run({"list", "--json", "out"});
        // list exits 0 even for a damaged file: it reports what it reads, and a list that cannot
        // be read shows up in digest_error.
        EXPECT_EQ(r.exitCode, 0);
        const Json listed = ParseJson(r.out);
        ASSERT_EQ(listed["entries"].size(), row.json["entries"].size());
        for (size_t i = 0; i < listed["entries"].size(); i++) {
            // list's digests are the ones the digest entry stores, null where verify's sha256 is
            // null, so a damaged entry never shows its computed digest here.
            EXPECT_EQ(listed["entries"][i]["sha256"], row.json["entries"][i]["sha256"]) << entries[i].name;
        }
        // digest_error is JSON null unless the row expects a reason the list could not be read.
        EXPECT_EQ(listed["digest_error"], row.listError.empty() ? Json(nullptr) : Json(row.listError));

        // The installer comes out only when neither it nor the list is
        // damaged; a damaged list is told once and nothing is taken out.
        std::filesystem::remove_all(Path("d"));
        std::filesystem::remove(Path("log"));
        // Extracts the exe5 entry into d, logging every step to the file "log".
        r = Run({"extract", "--log", "log", "out", "exe5", "d"});
        EXPECT_EQ(r.exitCode, row.extracted ? 0 : 1);
        EXPECT_EQ(r.out, row.extracted ? "d/installapp\n" : "");
        // The reason is the log's last line; the log has the whole story.
        EXPECT_EQ(r.err, row.extracted ? ""
                                       : "bavupack: cannot extract the exe5 entry of out into d: " +
                                             LastLogLine(row.log) + " (see log)\n");
        // The log must match the expected one line for line, whether extraction succeeded or not.
        EXPECT_EQ(Read("log"), row.log);
        // A failed extraction takes away the directory it made.
        EXPECT_TRUE(row.extracted ? Read("d/installapp") == entries[1].data : !std::filesystem::exists(Path("d")));
    }
}

// A launcher made without a digest entry whose last entry's data ends in
// what the launcher reads as a damaged list: a list's text with no header
// in front of it, or a header of the type cut short. The launcher then
// extracts nothing on any host, so verify fails the file, on that entry.
TEST_F(BavupackVerify, VerifyReportsADamagedListInTheLastEntrysData)
{
    Write("installapp", I386Executable());
    const std::string image = Image(4096);
    // The installer's whole entry, header and data, so its length gives the next entry's offset.
    const std::string installer = Entry(TYPE_EXE5, Read("installapp"), "installapp");
    // A list's text that covers the installer, usable as the tail of another entry's data.
    const std::string list = DigestText({{TYPE_EXE5, "installapp", Read("installapp")}});
    const struct {
        const char *name;
        std::string tail; // the last bytes of the last entry's data
        std::string why;
    } rows[] = {
        {"a list's text", list, "the file ends in a digest list with no header of its type in front of it"},
        {"20 bytes of a digest entry's header", HeaderBytes(TYPE_DIGEST, 0, kDigestName).substr(0, 20),
         "cut short in its header"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // blob's data ends with the row's tail, so the tail lies at the very end of a file that
        // has no digest entry.
        Write("out", image + installer + Entry(0x12345678, "blob data" + row.tail, "blob"));
        Result r = Run({"verify", "--allow-missing", "libs5", "--allow-missing", "libs6", "--allow-missing", "exe6",
                        "out"});
        EXPECT_EQ(r.exitCode, 1);
        // The report names blob, at the image's 4096 bytes plus the installer's header and data,
        // with the row's reason and the launcher's consequence.
        EXPECT_EQ(r.err, NotShipped("out") + "bavupack: out: entry at offset " +
                             std::to_string(image.size() + installer.size()) +
                             " (0x12345678 \"blob\"): digest entry is damaged: " + row.why +
                             "; the launcher extracts no entry of this file\n");
        // One error on blob and one warning, the not-shipped image.
        EXPECT_EQ(LastLogLine(r.out), "verdict: fail (1 error, 1 warning)");
    }
}

// verify reads the image too: one that is no launcher fails; a shipped one
// with one bit flipped in its code is no longer one this packer ships, a
// warning that the pipeline's "pass" still stops on.
TEST_F(BavupackVerify, VerifyNamesTheImage)
{
#ifndef BAVU_IMAGE_I386
    // Without BAVU_IMAGE_I386 there is no shipped image to compare against, so the test is
    // skipped.
    GTEST_SKIP() << "this build has no launcher images (a sanitized build links no static launcher)";
#else
    const std::string shipped = ShippedI386Image();
    ASSERT_FALSE(shipped.empty());
    // The size of the image file itself. verify's line gives this size and hashes only this many
    // bytes, whatever follows them.
    const size_t realSize = bavutest::ReadWholeFile(BAVU_IMAGE_I386).size();
    const std::string installer = I386Executable();
    // A bit in the code, well inside the image's first 4 KiB.
    std::string flipped = shipped;
    // Offset 0x1234 lies inside the first 4 KiB. XOR with 0x08 flips exactly one bit.
    flipped[0x1234] = static_cast<char>(flipped[0x1234] ^ 0x08);
    // As long as the shipped image but all 't', so it is not ELF.
    const std::string text = std::string(shipped.size(), 't');
    const struct {
        const char *name;
        std::string image;
        int exitCode;
        std::string imageLine;
        std::string err;
        int errors, warnings;
        bool launcher;
        Json shippedAs;
    } rows[] = {
        {"the shipped i386 image", shipped, 0, ShippedI386Line(), "", 0, 0, true, "i386"},
        {"one bit flipped in its code", flipped, 0,
         "launcher image: ELF executable for i386 (32-bit), " + std::to_string(realSize) + " bytes, sha256 " +
             Sha256Hex(flipped.substr(0, realSize)) + ", not one of the images this packer ships\n",
         NotShipped("out"), 0, 1, true, nullptr},
        {"text, no launcher", text, 1,
         "launcher image: not an ELF file, " + std::to_string(text.size()) + " bytes, sha256 " + Sha256Hex(text) + "\n",
         "bavupack: out: launcher image: not a bavuinstall launcher image: not an ELF file\n", 1, 0, false, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // One exe6 installer behind the image, with a digest entry after it.
        Write("out", row.image + Entries({{TYPE_EXE6, "installapp6", installer}}));
        // The other three kinds are allowed to be missing, so only the image decides the verdict.
        const std::vector<std::string> allow = {"--allow-missing", "libs5", "--allow-missing", "libs6",
                                                "--allow-missing", "exe5"};
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), allow.begin(), allow.end());
        args.push_back("out");
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        // Every row, even the failing one, still lists the installer and finds the digest entry
        // behind it.
        EXPECT_EQ(r.out, row.imageLine + "entry at offset " + std::to_string(row.image.size()) +
                             " (exe6 \"installapp6\"): ELF executable for i386\n" +
                             DigestFound(row.image.size() + 152 + installer.size(), 1) + AllowedLine("libs5") +
                             AllowedLine("libs6") + AllowedLine("exe5") + VerdictLine(row.errors, row.warnings));
        // Only the shipped image gives an empty standard error.
        EXPECT_EQ(r.err, row.err);

        args.insert(args.begin() + 1, "--json");
        r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        const Json doc = ParseJson(r.out);
        // "launcher" is false only for the text image.
        EXPECT_EQ(doc["image"]["launcher"], row.launcher);
        // "shipped" names the image's architecture when it is shipped, and is null otherwise.
        EXPECT_EQ(doc["image"]["shipped"], row.shippedAs);
        // A launcher's size is the image file's own size; the text image's size is its whole
        // length.
        EXPECT_EQ(doc["image"]["size"], row.launcher ? realSize : text.size());
    }
#endif
}

// What VerifyJsonDocument's launcher must give: the image is Image(4096),
// the archive kFixedArchiveHex, the installer I386Executable(), and the
// digest entry comes first, right behind the image.
const char kVerifyDocument[] = R"json({
  "format_version": 1,
  "file": "launcher",
  "image": {
    "size": 4096,
    "sha256": "9e2748223d08f55136dd8f5b58f654e0c50448b0db6ac72c84141c048b82fe7a",
    "elf_class": 32,
    "machine": "i386 (32-bit)",
    "launcher": true,
    "shipped": null,
    "found": "ELF executable for i386 (32-bit)",
    "origin": "not one of the images this packer ships",
    "problems": [],
    "warnings": [
      "@NOTSHIPPED@"
    ]
  },
  "entries": [
    {
      "kind": "digest",
      "type": "0x53323536",
      "type_number": 1395799350,
      "name": "SHA256SUMS",
      "offset": 4096,
      "size": 267,
      "time_stamp": 0,
      "time_stamp_utc": "1970-01-01T00:00:00Z",
      "sha256": null,
      "sha256_computed": "049ec844a8013ffa5b99576e50e70cf7a57f6db5093099601041180c7f4eea6d",
      "sha256_match": null,
      "verdict": "pass",
      "found": "SHA-256 list of 2 entries",
      "problems": []
    },
    {
      "kind": "libs6",
      "type": "0x4c694236",
      "type_number": 1281966646,
      "name": "libs.tgz",
      "offset": 4515,
      "size": 139,
      "time_stamp": 0,
      "time_stamp_utc": "1970-01-01T00:00:00Z",
      "sha256": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
      "sha256_computed": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
      "sha256_match": true,
      "verdict": "pass",
      "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4",
      "problems": []
    },
    {
      "kind": "exe6",
      "type": "0x45784536",
      "type_number": 1165509942,
      "name": "installapp",
      "offset": 4806,
      "size": 56,
      "time_stamp": 0,
      "time_stamp_utc": "1970-01-01T00:00:00Z",
      "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
      "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
      "sha256_match": true,
      "verdict": "pass",
      "found": "ELF executable for i386",
      "problems": []
    }
  ],
  "missing": [
    {
      "kind": "libs5",
      "severity": "allowed",
      "consequence": "hosts with libstdc++.so.5 that lack libpng.so.3 or libqt-mt.so.3 get neither installed, and the installer runs without them"
    },
    {
      "kind": "exe5",
      "severity": "allowed",
      "consequence": "every host with libstdc++.so.5 ends with exit 4 and runs no installer"
    }
  ],
  "errors": 0,
  "warnings": 1,
  "verdict": "warn"
}
)json";

// The verify document a pipeline reads, byte for byte: every key
// bavupack(1) documents, in its order, for a launcher of fixed bytes.
TEST_F(BavupackVerify, VerifyJsonDocument)
{
    // The same image, archive and installer the expected document is written for.
    Write("image", Image(4096));
    Write("libs.tgz", FromHex(kFixedArchiveHex));
    Write("installapp", I386Executable());
    // The digest entry comes first, at 4096, with 267 bytes: two lines of 88 and 89 and its own
    // line of 90. The libs6 entry follows at 4096 + 152 + 267 = 4515, and the exe6 entry at 4515 +
    // 152 + 139 = 4806.
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--libs6", "libs.tgz", "--exe6", "installapp"},
                  {"SOURCE_DATE_EPOCH=0"})
                  .exitCode,
              0);
    // Generation 5 is allowed to be missing, so only the not-shipped warning stays and the verdict
    // is "warn", with exit code 0.
    Result r = Run({"verify", "--json", "--allow-missing", "libs5", "--allow-missing", "exe5", "launcher"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::string want = kVerifyDocument;
    // Replaces the marker with the exact not-shipped text, which the document holds as a JSON
    // string.
    want.replace(want.find("@NOTSHIPPED@"), strlen("@NOTSHIPPED@"), kNotShippedText);
    // Compared as text, not parsed, so key order, spacing and number formats must all match.
    EXPECT_EQ(r.out, want);
}

} // namespace
