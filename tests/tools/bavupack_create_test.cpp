// The packer as a program, create: every entry kind through the launcher's search, what it refuses, what it leaves when it fails.
#include <gtest/gtest.h>

#include "bavupackfixture.h"

namespace {

using namespace bavupacktest;

// BavupackCreate adds nothing to the BavupackTest fixture; it only groups these tests under their
// own suite name while they share the fixture's scratch directory and helpers.
class BavupackCreate : public BavupackTest {};

// Every entry kind, from a 1-byte entry to one of 50 MiB, through create,
// list, verify and extract, and the digest entry that create adds: its text
// is worked out here from the input files and must come back out whole.
TEST_F(BavupackCreate, RoundTrip)
{
    // The libs6 archive holds a third member, libpng.so.2.1.0.18, besides the two the libs5
    // archive holds; verify's summary below still names only the two, so it does not list extra
    // members.
    WriteTar("bavulibs.tar.gz", {{"libpng.so.3.1.2.8", "png library"}, {"libqt-mt.so.3.3.4", "qt library"}});
    WriteTar("bavulibs6.tar.gz", {{"libpng.so.2.1.0.18", "old png"},
                                  {"libpng.so.3.1.2.8", "png library"},
                                  {"libqt-mt.so.3.3.4", "qt library"}});
    // A real host executable serves as the exe5 installer, so its checks see a genuine ELF
    // program; an empty read would make every later comparison meaningless, hence the assert.
    const std::string installer = bavutest::ReadWholeFile("/bin/true");
    ASSERT_FALSE(installer.empty());
    Write("installapp", installer);
    // Not this test's own program: the header records it builds for the
    // digest type are constants in its code, and create rightly refuses
    // an entry holding what the search takes for a header of a later one.
    std::string big = bavutest::ReadWholeFile("/bin/ls");
    ASSERT_FALSE(big.empty());
    // The summary is taken before the resize, from the program as read; the 50 MiB of zero bytes
    // appended next must leave verify's summary unchanged.
    const std::string bigSummary = HostElfSummary(big);
    // 50 << 20 is 52,428,800 bytes, so this entry spans many 4096-byte chunks of the launcher's
    // search.
    big.resize(50 << 20, '\0');
    Write("installapp6", big);
    Write("one", "1");

    // A stray header record of a type that no entry has, as an image could
    // hold among its data: list must not take it for the payload's start.
    std::string image = Image(20000, ELFCLASS64, EM_X86_64);
    // 152 bytes are replaced at offset 5000, the same length as every header in the offset
    // arithmetic below, so the image keeps its 20000 bytes.
    image.replace(5000, 152, HeaderBytes(0x99999999, 7, "stray"));

    // file is the input on disk, type the header's type number, kind the JSON kind, name the
    // stored name, and typeArg the word list prints and extract takes.
    struct Item {
        std::string file;
        uint32_t type;
        const char *kind;
        std::string name;
        std::string typeArg;
    };
    // The last row is given as TYPE=file:name, so the file "one" is stored under the name "blob"
    // with a type number the packer does not know, which list and the JSON show as "unknown".
    std::vector<Item> items = {
        {"bavulibs.tar.gz", TYPE_LIBS5, "libs5", "bavulibs.tar.gz", "libs5"},
        {"bavulibs6.tar.gz", TYPE_LIBS6, "libs6", "bavulibs6.tar.gz", "libs6"},
        {"installapp", TYPE_EXE5, "exe5", "installapp", "exe5"},
        {"installapp6", TYPE_EXE6, "exe6", "installapp6", "exe6"},
        {"one", 0x12345678, "unknown", "blob", "0x12345678"},
    };
    // packed is built before the digest row is inserted, so the digest text covers the five given
    // entries and not itself.
    std::vector<DigestedEntry> packed;
    for (const Item &it : items)
        packed.push_back({it.type, it.name, Read(it.file)});
    // The expected digest entry is written to disk as a file of its own, so the size, hash and
    // extract loops below can treat it like any other item.
    Write("SHA256SUMS", DigestText(packed));
    // The digest entry comes first, right behind the image.
    items.insert(items.begin(), {"SHA256SUMS", TYPE_DIGEST, "digest", "SHA256SUMS", "digest"});
    // sums runs parallel to items after the insert: index 0 is the digest entry's own hash, then
    // one per packed entry in the same order.
    std::vector<std::string> sums = {Sha256Hex(Read("SHA256SUMS"))};
    for (const DigestedEntry &e : packed)
        sums.push_back(Sha256Hex(e.data));
    // Grow the image until no header comes near a chunk's end, so that the
    // layout needs no padding and the offsets below are plain sums.
    std::vector<uint64_t> sizes;
    for (const Item &it : items)
        sizes.push_back(Read(it.file).size());
    std::vector<uint64_t> offsets;
    // Each pass lays the entries out behind the current image: each header takes 152 bytes, then
    // its data. If any header starts in the last 11 bytes of a 4096-byte chunk, one byte is added
    // to the image and the whole layout is tried again, shifting every offset by one.
    for (;;) {
        offsets.clear();
        uint64_t at = image.size();
        bool clear = true;
        for (uint64_t size : sizes) {
            offsets.push_back(at);
            // A header counts as clear when its offset within its chunk is at most 4084. For
            // example, a header at 8186 sits at 8186 % 4096 = 4090 in its chunk, past 4084, so the
            // image grows until no header lands there.
            clear = clear && at % 4096 <= 4096 - 12;
            at += 152 + size;
        }
        if (clear)
            break;
        image += 'z';
    }
    // The image is written only after the loop, so the file on disk is the grown one whose size
    // every offset was computed from.
    Write("image", image);

    // The fixed SOURCE_DATE_EPOCH gives every header the same time stamp, which the list rows and
    // the JSON fields below compare exactly.
    Result r = Run({"create", "-o", "launcher", "--launcher", "image", "--libs5", "bavulibs.tar.gz", "--libs6",
                    "bavulibs6.tar.gz", "--exe5", "installapp", "--exe6", "installapp6", "--entry",
                    "0x12345678=one:blob"},
                   {"SOURCE_DATE_EPOCH=1700000000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The launcher must begin with the image byte for byte; since the layout loop left no header
    // near a chunk end, create adds no padding here.
    EXPECT_EQ(Read("launcher").substr(0, image.size()), image);

    // The expected table takes each entry's offset and size from the layout loop, in items order
    // with the digest entry first, and one shared time stamp.
    r = Run({"list", "launcher"});
    std::vector<ListRow> table;
    for (size_t i = 0; i < items.size(); i++)
        table.push_back({items[i].typeArg, offsets[i], sizes[i], "2023-11-14T22:13:20Z", items[i].name});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, ImageLine(image) + ListTable(table));
    EXPECT_EQ(r.err, "");

    r = Run({"verify", "launcher"});
    // Both library archives get this same summary, which names only the two members the launcher
    // needs.
    const std::string members = "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4";
    // summaries runs parallel to items: the digest entry counts the five entries it lists, the ELF
    // installers get the host's own summary, and the unknown type is reported as not checked.
    const std::string summaries[] = {"SHA-256 list of 5 entries", members, members, HostElfSummary(installer),
                                     bigSummary, "unknown type, not checked"};
    std::string want;
    for (size_t i = 0; i < items.size(); i++)
        want += "entry at offset " + std::to_string(offsets[i]) + " (" + items[i].typeArg + " \"" + items[i].name +
                "\"): " + summaries[i] + "\n";
    EXPECT_EQ(r.exitCode, 0);
    // Verify passes every entry, yet the verdict line counts one warning, and stderr carries the
    // not-shipped line for the file.
    EXPECT_EQ(r.out, ImageLine(image) + want + VerdictLine(0, 1));
    EXPECT_EQ(r.err, NotShipped("launcher"));

    // The JSON documents, field by field against what was packed.
    for (const char *command : {"list", "verify"}) {
        SCOPED_TRACE(command);
        const bool verify = strcmp(command, "verify") == 0;
        r = Run({command, "--json", "launcher"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        const Json doc = ParseJson(r.out);
        EXPECT_EQ(doc.value("file", ""), "launcher");
        EXPECT_EQ(doc["format_version"], 1);
        EXPECT_EQ(doc["image"]["size"], image.size());
        EXPECT_EQ(doc["image"]["sha256"], Sha256Hex(image));
        EXPECT_EQ(doc["image"]["machine"], "x86-64 (64-bit)");
        EXPECT_EQ(doc["image"]["launcher"], true);
        EXPECT_EQ(doc["image"]["shipped"], nullptr);
        ASSERT_TRUE(doc["entries"].is_array());
        ASSERT_EQ(doc["entries"].size(), items.size());
        for (size_t i = 0; i < items.size(); i++) {
            SCOPED_TRACE(items[i].name);
            const Json &e = doc["entries"][i];
            EXPECT_EQ(e["kind"], items[i].kind);
            char hex[16];
            // The hex form is always eight digits, padded with zeros, so type 1 would read
            // 0x00000001; the same number is also checked as a plain integer below.
            snprintf(hex, sizeof hex, "0x%08" PRIx32, items[i].type);
            EXPECT_EQ(e["type"], hex);
            EXPECT_EQ(e["type_number"], items[i].type);
            EXPECT_EQ(e["name"], items[i].name);
            EXPECT_EQ(e["offset"], offsets[i]);
            EXPECT_EQ(e["size"], sizes[i]);
            EXPECT_EQ(e["time_stamp"], 1700000000u);
            EXPECT_EQ(e["time_stamp_utc"], "2023-11-14T22:13:20Z");
            // The digest entry has no line among the entries'.
            const bool listed = items[i].type != TYPE_DIGEST;
            // Only the five listed entries carry an expected hash; the digest entry's own field is
            // null, though verify still reports the hash it computed for it.
            EXPECT_EQ(e["sha256"], listed ? Json(sums[i]) : Json(nullptr));
            if (verify) {
                EXPECT_EQ(e["sha256_computed"], sums[i]);
                EXPECT_EQ(e["sha256_match"], listed ? Json(true) : Json(nullptr));
                EXPECT_EQ(e["found"], summaries[i]);
                EXPECT_EQ(e["problems"], Json::array());
                // Only the unknown type 0x12345678 is left unchecked; every known kind, the digest
                // entry included, must pass.
                EXPECT_EQ(e["verdict"], items[i].type == 0x12345678 ? "unchecked" : "pass");
            } else {
                // Exactly nine fields means list adds none of verify's fields, such as found,
                // problems or verdict, to an entry.
                EXPECT_EQ(e.size(), 9u) << e.dump();
            }
        }
        if (verify) {
            EXPECT_EQ(doc["missing"], Json::array());
            EXPECT_EQ(doc["errors"], 0);
            // The one warning here is the same one counted in the text verdict line, and with no
            // errors the overall verdict is "warn", not "pass".
            EXPECT_EQ(doc["warnings"], 1);
            EXPECT_EQ(doc["verdict"], "warn");
        } else {
            EXPECT_EQ(doc["digest_error"], nullptr);
            // list's document has five top-level fields, with digest_error null, since a digest
            // entry was found and read.
            EXPECT_EQ(doc.size(), 5u) << doc.dump();
        }
    }

    // Each entry is extracted by its type word into a fresh directory x, removed first so no
    // earlier file can satisfy the check; extract prints the path it wrote, named by the stored
    // name.
    for (const Item &it : items) {
        SCOPED_TRACE(it.typeArg);
        std::filesystem::remove_all(Path("x"));
        r = Run({"extract", "launcher", it.typeArg, "x"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "x/" + it.name + "\n");
        EXPECT_EQ(r.err, "");
        // Comparing with == instead of EXPECT_EQ avoids printing 50 MiB of data when the big entry
        // differs.
        EXPECT_TRUE(Read("x/" + it.name) == Read(it.file)) << "extracted data differs";
    }
}

// Zero bytes after the image move a header that would straddle a chunk
// boundary to where the launcher finds it, and keep every later one clear,
// the digest entry's header (first, right behind the image) included.
TEST_F(BavupackCreate, PaddingMakesStraddlingHeadersFindable)
{
    // Each row gives the image size, the sizes of one or two entries, whether a digest entry is
    // written, and the offsets expected behind any padding; every row's offsets follow from
    // 152-byte headers.
    const struct {
        const char *name;
        size_t imageSize;
        std::vector<size_t> sizes;
        bool digest;
        std::vector<uint64_t> offsets; // the digest entry's, then the entries'
    } rows[] = {
        {"the digest entry's signature in the last 3 bytes", 4093, {1000}, true, {4096, 4423}},
        {"the digest entry's signature in the last byte", 4095, {1000}, true, {4096, 4423}},
        // Unpadded, the entry behind the digest entry would start at 4094.
        {"the first entry's signature in the last 2 bytes", 3767, {1000}, true, {3769, 4096}},
        {"a later signature in the last 2 bytes", 200, {3329, 500}, true, {202, 615, 4096}},
        {"completion read one byte short", 4085, {10}, false, {4086}},
        // The entry behind the digest entry holds the bytes that read needs.
        {"the digest entry's completion read completed by what follows it", 4085, {10}, true, {4085, 4410}},
    };
    // Types the packer checks nothing of: the rows are about the layout.
    const char *kinds[] = {"0x11111111", "0x22222222"};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Image(row.imageSize) takes only the size here, so the rows differ in layout alone.
        const std::string image = Image(row.imageSize);
        Write("image", image);
        std::vector<std::string> args = {"create", "--replace", "-o", "out", "--launcher", "image"};
        if (!row.digest)
            args.push_back("--no-digest");
        std::vector<DigestedEntry> packed;
        for (size_t i = 0; i < row.sizes.size(); i++) {
            std::string file = "data" + std::to_string(i);
            // Each data file is filled with one repeated letter, 'A' for the first and 'B' for the
            // second, so the two entries' data differ.
            Write(file, std::string(row.sizes[i], static_cast<char>('A' + i)));
            args.push_back("--entry");
            args.push_back(std::string(kinds[i]) + "=" + file);
            // The type numbers here must match kinds[i], since the digest text built from packed
            // names each entry by its type.
            packed.push_back({i == 0 ? 0x11111111u : 0x22222222u, file, Read(file)});
        }
        // With --no-digest the expected digest text is left empty and never compared.
        const std::string digest = row.digest ? DigestText(packed) : "";
        Result r = Run(args, {"SOURCE_DATE_EPOCH=0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const std::string out = Read("out");
        EXPECT_EQ(out.substr(0, row.imageSize), image);
        // Every byte between the image's end and the first header must be zero; when the first
        // offset equals the image size this compares two empty strings.
        EXPECT_EQ(out.substr(row.imageSize, row.offsets[0] - row.imageSize),
                  std::string(row.offsets[0] - row.imageSize, '\0'));
        // first is 1 when a digest entry comes first and 0 otherwise, so row.offsets[first + i] is
        // entry i's offset.
        const size_t first = row.digest ? 1 : 0; // the entries' offsets, behind the digest entry's
        ASSERT_EQ(row.offsets.size(), row.sizes.size() + first);
        // The file must end right after the last entry's data: padding goes only after the image,
        // never between or after entries.
        EXPECT_EQ(out.size(), row.offsets.back() + 152 + row.sizes.back());
        r = Run({"list", "out"});
        std::vector<ListRow> table;
        if (row.digest)
            table.push_back({"digest", row.offsets[0], digest.size(), "1970-01-01T00:00:00Z", "SHA256SUMS"});
        for (size_t i = 0; i < row.sizes.size(); i++)
            table.push_back(
                {kinds[i], row.offsets[first + i], row.sizes[i], "1970-01-01T00:00:00Z", "data" + std::to_string(i)});
        EXPECT_EQ(r.out, ImageLine(image) + ListTable(table));

        // The launcher's way out, which reads the digest entry first and
        // checks the entry against it.
        const std::string last = "data" + std::to_string(row.sizes.size() - 1);
        std::filesystem::remove_all(Path("x"));
        r = Run({"extract", "out", kinds[row.sizes.size() - 1], "x"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "x/" + last + "\n");
        EXPECT_EQ(Read("x/" + last), Read(last));
        if (row.digest) {
            // The digest entry is extracted with -o to a named path, and must come back as the
            // exact text computed from the inputs.
            r = Run({"extract", "-o", "x/SHA256SUMS", "out", "digest"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(Read("x/SHA256SUMS"), digest);
        }
    }
}

// --entry arguments for 17 entries of types 1 to 17, all of file a.
std::vector<std::string> SeventeenEntries()
{
    // The same file a is stored under names a1 to a17, so the entries differ only by decimal type
    // and stored name.
    std::vector<std::string> args;
    for (int type = 1; type <= 17; type++) {
        args.push_back("--entry");
        args.push_back(std::to_string(type) + "=a:a" + std::to_string(type));
    }
    return args;
}

// A payload in which the launcher would not find an entry where it was
// written, the digest entry included, or one that the digest entry cannot
// describe, is refused, and nothing is left in the directory.
TEST_F(BavupackCreate, CreateRefusesWhatTheLauncherCannotFind)
{
    // 128 bytes is one more than the 127 the header holds, as the last row's message says.
    const std::string longName(128, 'n');
    const struct {
        const char *name;
        std::function<void(BavupackTest *)> files;
        std::vector<std::string> entryArgs;
        std::string err;
    } rows[] = {
        {"earlier data holds a header of a later type",
         [](BavupackTest *t) {
             // create puts the digest entry first, so a.tgz's data starts at 1560, behind the
             // 1000-byte image, the digest entry and entry 1's header; the exe5 header written
             // there is what the launcher's search would find first.
             t->Write("image", std::string(1000, 'I'));
             t->Write("a.tgz", HeaderBytes(TYPE_EXE5, 3, "fake") + "abc");
             t->Write("exe", "EXE");
         },
         {"--libs5", "a.tgz", "--exe5", "exe"},
         "bavupack: entry 2 (exe5 exe): the launcher's search would find a header of its type at offset 1560 "
         "first, in the data of entry 1 (libs5 a.tgz)\n"},
        {"the image holds a header",
         [](BavupackTest *t) {
             // With 152 header bytes, the image is 10 + 152 + 838 = 1000 bytes, and its libs6
             // header lies at offset 10.
             t->Write("image", std::string(10, 'I') + HeaderBytes(TYPE_LIBS6, 0, "x") + std::string(838, 'I'));
             t->Write("a.tgz", "archive");
         },
         {"--libs6", "a.tgz"},
         "bavupack: entry 1 (libs6 a.tgz): the launcher's search would find a header of its type at offset 10 "
         "first, in the image\n"},
        {"a type given twice",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
             t->Write("b", "B");
         },
         {"--exe5", "a", "--entry", "exe5=b"},
         "bavupack: entry 2 (exe5 b): the same type as entry 1 (exe5 a); the launcher finds only the first entry "
         "of a type\n"},
        {"an entry of the digest type",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--exe5", "a", "--entry", "digest=a:SHA256SUMS"},
         "bavupack: entry 2 (digest a): the digest entry's type, which create writes itself\n"},
        {"a line feed in a stored name",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--entry", "exe5=a:install\napp"},
         "bavupack: entry 1 (exe5 a): a line feed in the entry name, which a line of the digest entry cannot hold\n"},
        {"more entries than a digest entry names",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         SeventeenEntries(),
         "bavupack: 17 entries; a digest entry names at most 16 (--no-digest leaves it out)\n"},
        {"a missing entry file", [](BavupackTest *t) { t->Write("image", "image"); }, {"--libs5", "nothing"},
         "bavupack: nothing: No such file or directory\n"},
        {"a directory as entry",
         [](BavupackTest *t) {
             t->Write("image", "image");
             // A directory given as an entry must be refused as not a regular file, before its
             // content is read.
             ASSERT_EQ(mkdir(t->Path("dir").c_str(), 0700), 0);
         },
         {"--exe6", "dir"}, "bavupack: dir: not a regular file\n"},
        {"a stored name with a slash",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--entry", "libs5=a:sub/x"}, "bavupack: entry 1 (libs5 a): the entry name \"sub/x\" holds a \"/\"\n"},
        {"a stored name of 128 bytes",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--entry", "libs5=a:" + longName},
         "bavupack: entry 1 (libs5 a): the entry name \"" + longName +
             "\" is 128 bytes long; at most 127 fit the header\n"},
    };
    // Each row starts from a freshly made work directory, so Names() after the run compares only
    // against that row's own files.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(work_);
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
        row.files(this);
        // The file list is taken before the run: a refused create must leave no output and no
        // temporary file.
        const std::vector<std::string> before = Names();

        std::vector<std::string> args = {"create", "-o", "out", "--launcher", "image"};
        args.insert(args.end(), row.entryArgs.begin(), row.entryArgs.end());
        Result r = Run(args);
        // Exit status 1 marks a refused input; an argument error is 2, as the SOURCE_DATE_EPOCH
        // test below shows.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(Names(), before);
    }
}

// The same SOURCE_DATE_EPOCH gives byte-equal files, no variable gives the current time, and a
// value that is not a number is refused with exit status 2 before any output is written.
TEST_F(BavupackCreate, SourceDateEpochGivesEqualFiles)
{
    Write("image", Image(3000));
    Write("a", "archive data");
    Write("b", "installer");
    const std::vector<std::string> entries = {"--launcher", "image", "--entry", "0x11111111=a", "--entry",
                                              "0x22222222=b"};
    auto create = [&](const std::string &out, const std::vector<std::string> &env) {
        std::vector<std::string> args = {"create", "-o", out};
        args.insert(args.end(), entries.begin(), entries.end());
        return Run(args, env);
    };
    // The first header sits right behind the 3000-byte image, as this is the digest entry; bytes
    // 20 to 23 of that header are read as the time stamp in host byte order, and a file too short
    // to hold them gives 0.
    auto stampOf = [&](const std::string &out) {
        std::string bytes = Read(out);
        uint32_t stamp = 0;
        if (bytes.size() >= 3000 + 24)
            memcpy(&stamp, bytes.data() + 3000 + 20, sizeof stamp);
        return stamp;
    };

    ASSERT_EQ(create("one", {"SOURCE_DATE_EPOCH=1234567890"}).exitCode, 0);
    // The one-second pause makes two clock-based stamps differ, so equal files prove the stamp
    // came from SOURCE_DATE_EPOCH.
    sleep(1);
    ASSERT_EQ(create("two", {"SOURCE_DATE_EPOCH=1234567890"}).exitCode, 0);
    EXPECT_EQ(Read("one"), Read("two"));
    EXPECT_EQ(stampOf("one"), 1234567890u);

    // before and after bracket create's run, so a stamp taken from the clock must fall between
    // them.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(create("now", {}).exitCode, 0);
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_GE(stampOf("now"), before);
    EXPECT_LE(stampOf("now"), after);

    Result r = create("bad", {"SOURCE_DATE_EPOCH=yesterday"});
    EXPECT_EQ(r.exitCode, 2);
    // kTry is appended after the message, as for each exit status 2 in this file.
    EXPECT_EQ(r.err, "bavupack: SOURCE_DATE_EPOCH is not a time stamp: 'yesterday'\n" + kTry);
    // No file named "bad" is among the names: the refused run left nothing behind.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "image", "now", "one", "two"}));
}

// Special builds a member with empty content and the given file type, link target and hard-link
// flag, for the rows that need a non-regular member.
Member Special(const std::string &name, unsigned fileType, const std::string &link = "", bool hardLink = false)
{
    Member m(name, "");
    m.fileType = fileType;
    m.link = link;
    m.hardLink = hardLink;
    return m;
}

// Owned and Mode take the member by value and return the changed copy, so png and qt below stay
// root-owned with their default mode.
Member Owned(Member m, int64_t uid, int64_t gid)
{
    m.uid = uid;
    m.gid = gid;
    return m;
}

Member Mode(Member m, unsigned perm)
{
    m.perm = perm;
    return m;
}

// tar as root restores what a library archive says of its members, so
// create refuses, and verify reports, each member that is not a root-owned
// regular file with a plain name, writable by its owner only.
TEST_F(BavupackCreate, UnsafeLibraryArchiveMembers)
{
    // png and qt are the two members the launcher needs; rows add to them or change one to show
    // each reason on its own.
    const Member png("libpng.so.3.1.2.8", "png");
    const Member qt("libqt-mt.so.3.3.4", "qt");
    const std::string prefix = "library archive member ";
    const struct {
        const char *name;
        std::vector<Member> members;
        std::vector<std::string> problems;   // create and verify
        std::vector<std::string> verifyAlso; // verify's other findings
    } rows[] = {
        {"sound, with an extra member", {png, qt, Member("README", "text")}, {}, {}},
        {"mode 0700, owner root", {Mode(png, 0700), Mode(qt, 0555)}, {}, {}},
        {"a symbolic link", {png, qt, Mode(Special("libz.so.1", AE_IFLNK, "/etc/shadow"), 0777)},
         {prefix + "libz.so.1 is a symbolic link to /etc/shadow, not a regular file"}, {}},
        {"a required member as a symbolic link", {Special("libpng.so.3.1.2.8", AE_IFLNK, "/etc/passwd"), qt},
         {prefix + "libpng.so.3.1.2.8 is a symbolic link to /etc/passwd, not a regular file"}, {}},
        {"a hard link", {png, qt, Special("libpng.so.3", AE_IFREG, "libpng.so.3.1.2.8", true)},
         {prefix + "libpng.so.3 is a hard link to libpng.so.3.1.2.8, not a regular file"}, {}},
        {"a directory", {Special("lib", AE_IFDIR), png, qt},
         {prefix + "lib/ is a directory, not a regular file"}, {}},
        {"a character device", {png, qt, Mode(Special("null", AE_IFCHR), 0600)},
         {prefix + "null is a character device, not a regular file"}, {}},
        {"a FIFO", {png, qt, Mode(Special("fifo", AE_IFIFO), 0600)},
         {prefix + "fifo is a FIFO, not a regular file"}, {}},
        {"a parent name", {png, qt, Member("../libz.so.1", "z")},
         {prefix + "../libz.so.1 has a \"..\" component, not a plain file name"}, {}},
        {"a parent component inside", {png, qt, Member("a/../../libz.so.1", "z")},
         {prefix + "a/../../libz.so.1 has a \"..\" component, not a plain file name"}, {}},
        {"an absolute name", {png, qt, Member("/usr/lib/libz.so.1", "z")},
         {prefix + "/usr/lib/libz.so.1 has an absolute name, not a plain file name"}, {}},
        {"a name in a directory", {png, qt, Member("sub/libz.so.1", "z")},
         {prefix + "sub/libz.so.1 has a \"/\" in its name, not a plain file name"}, {}},
        {"an empty name", {png, qt, Member("", "z")},
         {prefix + "\"\" has an empty name, not a plain file name"}, {}},
        {"made with tar -C dir .",
         {Special("./", AE_IFDIR), Member("./libpng.so.3.1.2.8", "png"), Member("./libqt-mt.so.3.3.4", "qt")},
         {prefix + "./ is a directory, not a regular file", prefix + "./ is named \".\", not a plain file name",
          prefix + "./libpng.so.3.1.2.8 has a \"/\" in its name, not a plain file name",
          prefix + "./libqt-mt.so.3.3.4 has a \"/\" in its name, not a plain file name"},
         {"library archive holds ./libpng.so.3.1.2.8, not the top-level member libpng.so.3.1.2.8",
          "library archive holds ./libqt-mt.so.3.3.4, not the top-level member libqt-mt.so.3.3.4"}},
        {"owned by a user", {Owned(png, 1000, 1000), qt},
         {prefix + "libpng.so.3.1.2.8 is owned by uid 1000 and gid 1000, not by uid 0 and gid 0"}, {}},
        {"owned by root, group staff", {png, Owned(qt, 0, 50)},
         {prefix + "libqt-mt.so.3.3.4 is owned by uid 0 and gid 50, not by uid 0 and gid 0"}, {}},
        {"owned by a user, group root", {Owned(png, 1000, 0), qt},
         {prefix + "libpng.so.3.1.2.8 is owned by uid 1000 and gid 0, not by uid 0 and gid 0"}, {}},
        {"writable by group", {Mode(png, 0775), qt}, {prefix + "libpng.so.3.1.2.8 is writable by group (mode 0775)"},
         {}},
        {"writable by others", {png, Mode(qt, 0757)}, {prefix + "libqt-mt.so.3.3.4 is writable by others (mode 0757)"},
         {}},
        {"writable by both", {Mode(png, 0666), qt},
         {prefix + "libpng.so.3.1.2.8 is writable by group and others (mode 0666)"}, {}},
        {"every reason at once", {png, qt, Mode(Owned(Special("../evil", AE_IFDIR), 1000, 1000), 0777)},
         {prefix + "../evil/ is a directory, not a regular file",
          prefix + "../evil/ has a \"..\" component, not a plain file name",
          prefix + "../evil/ is owned by uid 1000 and gid 1000, not by uid 0 and gid 0",
          prefix + "../evil/ is writable by group and others (mode 0777)"},
         {}},
    };
    // The same 200-byte image is used by every row; verify's hand-built launcher puts its first
    // entry at offset 200.
    const std::string image = Image(200);
    Write("image", image);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(Path("out").c_str());
        WriteTar("libs.tgz", row.members);
        const std::vector<std::string> before = Names();

        // create runs verify's checks: it refuses for every problem.
        Result r = Run({"create", "-o", "out", "--launcher", "image", "--libs6", "libs.tgz", "--allow-missing", "exe5",
                        "--allow-missing", "exe6"});
        // create reports both the shared problems and verify's other findings, each prefixed with
        // the entry number, type and file name.
        std::vector<std::string> all = row.problems;
        all.insert(all.end(), row.verifyAlso.begin(), row.verifyAlso.end());
        std::string err;
        for (const std::string &p : all)
            err += "bavupack: entry 1 (libs6 libs.tgz): " + p + "\n";
        EXPECT_EQ(r.exitCode, all.empty() ? 0 : 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        // Only a refused create is checked for an unchanged directory; a passing one has written
        // out.
        if (!all.empty()) {
            EXPECT_EQ(Names(), before) << "a refused launcher was left behind";
        }

        // The same archive in a launcher built by hand, which create would
        // refuse: verify reports it.
        Write("hand", image + Entries({{TYPE_LIBS6, "libs.tgz", Read("libs.tgz")}}));
        // The digest entry follows the libs6 entry here, after the 200-byte image, one 152-byte
        // header and the archive's bytes, unlike create, which puts it first.
        const uint64_t digestAt = 200 + 152 + Read("libs.tgz").size();
        const std::vector<std::string> args = {"verify",           "--allow-missing", "libs5", "--allow-missing",
                                               "exe5",             "--allow-missing", "exe6",  "hand"};
        r = Run(args);
        err.clear();
        for (const std::string &p : all)
            err += "bavupack: hand: entry at offset 200 (libs6 \"libs.tgz\"): " + p + "\n";
        const std::string allowed = AllowedLine("libs5") + AllowedLine("exe5") + AllowedLine("exe6");
        EXPECT_EQ(r.exitCode, all.empty() ? 0 : 1);
        EXPECT_EQ(r.err, NotShipped("hand") + err);
        // The entry's summary line appears only when it has no problems; the error count in the
        // verdict line is the number of problems.
        EXPECT_EQ(r.out, ImageLine(image) +
                             (all.empty() ? "entry at offset 200 (libs6 \"libs.tgz\"): gzip tar archive holding "
                                            "libpng.so.3.1.2.8 libqt-mt.so.3.3.4\n"
                                          : "") +
                             DigestFound(digestAt, 1) + allowed + VerdictLine(static_cast<int>(all.size()), 1));

        std::vector<std::string> jsonArgs = args;
        jsonArgs.insert(jsonArgs.begin() + 1, "--json");
        r = Run(jsonArgs);
        EXPECT_EQ(r.exitCode, all.empty() ? 0 : 1);
        const Json doc = ParseJson(r.out);
        // The two entries are the libs6 archive and the digest entry; only the first carries the
        // problems.
        ASSERT_EQ(doc["entries"].size(), 2u);
        EXPECT_EQ(doc["entries"][0]["problems"], Json(all));
        EXPECT_EQ(doc["entries"][1]["problems"], Json::array());
        // With no problems verify still warns, so the verdict is "warn"; any problem makes it
        // "fail".
        EXPECT_EQ(doc["verdict"], all.empty() ? "warn" : "fail");
    }
}

// The checks run on what create wrote, for every library archive and
// installer type however it is named, and name each entry at fault.
TEST_F(BavupackCreate, CreateChecksEveryLibraryArchive)
{
    Write("image", Image(200));
    WriteTar("good.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    WriteTar("bad.tgz", {Owned(Member("libpng.so.3.1.2.8", "png"), 1000, 100), {"libqt-mt.so.3.3.4", "qt"}});
    Write("other", "other");
    Write("installapp", I386Executable());
    // The first entry is given by number yet is reported below as libs5, so the checks follow the
    // type number however the kind is given. One run reports all four entries' faults in entry
    // order.
    Result r = Run({"create", "-o", "out", "--launcher", "image", "--entry", "0x4C694235=bad.tgz:libs.tgz",
                    "--libs6", "bad.tgz", "--exe5", "other", "--exe6", "bad.tgz"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "bavupack: entry 1 (libs5 bad.tgz): library archive member libpng.so.3.1.2.8 is owned by uid "
                     "1000 and gid 100, not by uid 0 and gid 0\n"
                     "bavupack: entry 2 (libs6 bad.tgz): library archive member libpng.so.3.1.2.8 is owned by uid "
                     "1000 and gid 100, not by uid 0 and gid 0\n"
                     "bavupack: entry 3 (exe5 other): installer is not an ELF file, nor a script that starts with "
                     "#!/\n"
                     "bavupack: entry 4 (exe6 bad.tgz): installer is not an ELF file, nor a script that starts with "
                     "#!/\n");
    // No out is among the names: a single faulty entry is enough for create to write nothing.
    EXPECT_EQ(Names(), (std::vector<std::string>{"bad.tgz", "good.tgz", "image", "installapp", "other"}));

    // The libs6 type given by number, with a stored name of libs6.tgz, must pass just as --libs6
    // would.
    r = Run({"create", "-o", "out", "--launcher", "image", "--libs5", "good.tgz", "--entry",
             "0x4C694236=good.tgz:libs6.tgz", "--exe5", "installapp", "--allow-missing", "exe6"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// create --no-digest writes the entries alone, byte for byte, and packs
// what a digest entry could not describe; list and verify then have no
// digest to show.
TEST_F(BavupackCreate, NoDigestLeavesTheDigestEntryOut)
{
    const std::string image = Image(4096);
    Write("image", image);
    WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    Write("installapp", I386Executable());
    Write("a", "A");
    // Seventeen entries of one byte each, stored as a1 to a17, match what SeventeenEntries passes,
    // which a digest entry could not list.
    std::vector<DigestedEntry> seventeen;
    for (uint32_t type = 1; type <= 17; type++)
        seventeen.push_back({type, "a" + std::to_string(type), "A"});
    const struct {
        const char *name;
        std::vector<std::string> entryArgs;
        std::vector<DigestedEntry> entries;
    } rows[] = {
        {"a library archive and an installer", {"--libs5", "libs.tgz", "--no-digest", "--exe5", "installapp"},
         {{TYPE_LIBS5, "libs.tgz", Read("libs.tgz")}, {TYPE_EXE5, "installapp", Read("installapp")}}},
        {"17 entries", SeventeenEntries(), seventeen},
        {"a line feed in a stored name", {"--entry", "0x33333333=a:install\napp"}, {{0x33333333, "install\napp", "A"}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"create", "--no-digest", "--replace", "-o", "out", "--launcher", "image",
                                         "--allow-missing", "exe5", "--allow-missing", "exe6"};
        args.insert(args.end(), row.entryArgs.begin(), row.entryArgs.end());
        // SOURCE_DATE_EPOCH=0 makes the headers built by Entry match create's byte for byte.
        Result r = Run(args, {"SOURCE_DATE_EPOCH=0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want = image;
        for (const DigestedEntry &e : row.entries)
            want += Entry(e.type, e.data, e.name);
        EXPECT_TRUE(Read("out") == want) << "the output is not the entries alone";

        r = Run({"list", "--json", "out"});
        EXPECT_EQ(r.exitCode, 0);
        const Json doc = ParseJson(r.out);
        ASSERT_EQ(doc["entries"].size(), row.entries.size());
        for (const Json &e : doc["entries"]) {
            EXPECT_EQ(e["sha256"], nullptr);
            // No entry may be of the digest kind; every hash field is null, since no digest entry
            // lists one.
            EXPECT_NE(e["kind"], "digest");
        }
        EXPECT_EQ(doc["digest_error"], nullptr);
    }

    // The first row's launcher is sound but for the warning, which does not
    // fail.
    ASSERT_EQ(Run({"create", "--no-digest", "--replace", "-o", "out", "--launcher", "image", "--libs5", "libs.tgz",
                   "--exe5", "installapp"})
                  .exitCode,
              0);
    const std::vector<std::string> args = {"verify", "--allow-missing", "libs6", "--allow-missing", "exe6", "out"};
    Result r = Run(args);
    EXPECT_EQ(r.exitCode, 0);
    // The digest line is added to stderr after the not-shipped line, and neither makes verify
    // fail.
    EXPECT_EQ(r.err, NotShipped("out") + "bavupack: out: " + kNoDigest);
    std::vector<std::string> jsonArgs = args;
    jsonArgs.insert(jsonArgs.begin() + 1, "--json");
    r = Run(jsonArgs);
    EXPECT_EQ(r.exitCode, 0);
    const Json doc = ParseJson(r.out);
    ASSERT_EQ(doc["entries"].size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const Json &e = doc["entries"][i];
        EXPECT_EQ(e["sha256"], nullptr);
        // Verify still computes each entry's hash, but with no digest entry there is nothing to
        // match it against, so sha256_match is null.
        EXPECT_EQ(e["sha256_computed"], Sha256Hex(Read(i == 0 ? "libs.tgz" : "installapp")));
        EXPECT_EQ(e["sha256_match"], nullptr);
        EXPECT_EQ(e["verdict"], "pass");
    }
    // The missing digest entry is listed as a warning next to the two allowed kinds, with the
    // consequence that the launcher cannot verify the entries.
    EXPECT_EQ(doc["missing"], Json::array({Missing("libs6", "allowed"), Missing("exe6", "allowed"),
                                           {{"kind", "digest"},
                                            {"severity", "warning"},
                                            {"consequence", "the launcher cannot verify the entries"}}}));
    EXPECT_EQ(doc["errors"], 0);
    // The two warnings are the not-shipped file and the missing digest entry; neither raises the
    // exit status.
    EXPECT_EQ(doc["warnings"], 2);
    EXPECT_EQ(doc["verdict"], "warn");
}

// Every input create refuses because a host would fail on it: each row
// names the input at fault and the reason exactly, leaves nothing in the
// directory, and the same command passes once that input is made right.
// An i386 ELF shared object with a dynamic section of DT_FLAGS_1 flags1,
// and with interp a program interpreter.
std::string DynamicObject(uint32_t flags1, bool interp)
{
    // The header is copied from I386Executable, so its ident and machine fields stay i386 while
    // type and program headers are changed.
    Elf32_Ehdr eh;
    std::string h = I386Executable();
    memcpy(&eh, h.data(), sizeof eh);
    eh.e_type = ET_DYN;
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = interp ? 2 : 1;
    // With the 52-byte Elf32_Ehdr and two 32-byte Elf32_Phdr, the dynamic section starts at 116;
    // its two 8-byte entries end at 132, where the 19-byte interpreter path begins, for 151 bytes
    // in all.
    const uint32_t dynAt = sizeof eh + 2 * sizeof(Elf32_Phdr);
    // Both program headers are always written; with interp false, e_phnum is 1, so the PT_INTERP
    // header's bytes are present but not counted.
    Elf32_Phdr ph[2];
    memset(ph, 0, sizeof ph);
    ph[0].p_type = PT_DYNAMIC;
    ph[0].p_offset = dynAt;
    ph[0].p_filesz = 2 * sizeof(Elf32_Dyn);
    ph[1].p_type = PT_INTERP;
    ph[1].p_offset = dynAt + 2 * sizeof(Elf32_Dyn);
    // 19 is the path's 18 characters plus the terminating zero byte, which the string's length
    // argument keeps.
    ph[1].p_filesz = 19;
    Elf32_Dyn dyn[2];
    memset(dyn, 0, sizeof dyn);
    // DT_FLAGS_1 comes first and DT_NULL ends the section, so a reader that stops at DT_NULL sees
    // only this one flag word.
    dyn[0].d_tag = DT_FLAGS_1;
    dyn[0].d_un.d_val = flags1;
    dyn[1].d_tag = DT_NULL;
    return std::string(reinterpret_cast<const char *>(&eh), sizeof eh) +
           std::string(reinterpret_cast<const char *>(ph), sizeof ph) +
           std::string(reinterpret_cast<const char *>(dyn), sizeof dyn) + std::string("/lib/ld-linux.so.2\0", 19);
}

// image with its ELF type changed.
std::string WithElfType(std::string image, uint16_t type)
{
    // e_type lies at the same offset in 32- and 64-bit ELF headers, right after e_ident, and is
    // written here in host byte order.
    memcpy(&image[offsetof(Elf32_Ehdr, e_type)], &type, sizeof type);
    return image;
}

// Each row breaks one input and expects an exact refusal; afterwards that input is restored and
// the same command must pass, so the refusal came from that input alone.
TEST_F(BavupackCreate, CreateRefusesWhatFailsOnAHost)
{
    const std::vector<Member> libs = {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}};
    const std::string i386Exec = I386Executable();
    // The length 6 keeps the two zero bytes in the string; without it the literal would end at the
    // first of them.
    const std::string xz = std::string("\xfd" "7zXZ\0\0", 6) + "xz stream";
    const std::string bzip2 = "BZh91AY&SYbzip2 stream";
    const struct {
        const char *name;
        // the file at fault and its content; the rest are sound
        const char *file;
        std::function<void(BavupackTest *)> bad;
        std::string err;
    } rows[] = {
        {"an installer given as a library archive", "libs.tgz",
         [&](BavupackTest *t) { t->Write("libs.tgz", i386Exec); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is an ELF file, not a gzip-compressed tar archive\n"},
        {"a plain tar archive", "libs.tgz", [&](BavupackTest *t) { t->WriteTar("libs.tgz", libs, false); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is a tar archive, but not gzip-compressed\n"},
        {"an xz archive", "libs.tgz", [&](BavupackTest *t) { t->Write("libs.tgz", xz); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is xz-compressed, not a gzip-compressed tar "
         "archive\n"},
        {"a bzip2 archive", "libs.tgz", [&](BavupackTest *t) { t->Write("libs.tgz", bzip2); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is bzip2-compressed, not a gzip-compressed tar "
         "archive\n"},
        {"random bytes as an archive", "libs.tgz",
         [&](BavupackTest *t) { t->Write("libs.tgz", std::string("\x93\x07\xc4\x11\x5a\xe0\x01\x99", 8)); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is not a gzip-compressed tar archive (it starts with "
         "no gzip header)\n"},
        {"an archive without the libqt-mt member", "libs.tgz",
         [&](BavupackTest *t) { t->WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}}); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive lacks member libqt-mt.so.3.3.4\n"},
        {"a member tar would restore as another user's", "libs.tgz",
         [&](BavupackTest *t) {
             t->WriteTar("libs.tgz", {Owned(Member("libpng.so.3.1.2.8", "png"), 1000, 1000), {"libqt-mt.so.3.3.4", "qt"}});
         },
         "bavupack: entry 1 (libs6 libs.tgz): library archive member libpng.so.3.1.2.8 is owned by uid 1000 and gid "
         "1000, not by uid 0 and gid 0\n"},
        {"an x86-64 library in the i386 launcher", "libs.tgz",
         [&](BavupackTest *t) {
             t->WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", ElfHeader(ELFCLASS64, ET_DYN, EM_X86_64)},
                                      {"libqt-mt.so.3.3.4", "qt"}});
         },
         "bavupack: entry 1 (libs6 libs.tgz): library archive member libpng.so.3.1.2.8 is an ELF file for x86-64 "
         "(64-bit); the launcher image is for i386 (32-bit)\n"},
        {"a text file as the installer", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", "run the installer\n"); },
         "bavupack: entry 2 (exe6 installapp6): installer is not an ELF file, nor a script that starts with #!/\n"},
        {"a shell script without #!", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", "echo installing\nexit 0\n"); },
         "bavupack: entry 2 (exe6 installapp6): installer is not an ELF file, nor a script that starts with #!/\n"},
        {"a script whose #! names no path", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", "#!sh\necho installing\n"); },
         "bavupack: entry 2 (exe6 installapp6): installer is a script whose #! line names no absolute path: sh\n"},
        {"a shared object as the installer", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", ElfHeader(ELFCLASS32, ET_DYN, EM_386)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF shared object for i386, not an executable\n"},
        {"an x86-64 installer in the i386 launcher", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", ElfHeader(ELFCLASS64, ET_EXEC, EM_X86_64)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF file for x86-64 (64-bit); the launcher image is "
         "for i386 (32-bit)\n"},
        {"an aarch64 installer in the i386 launcher", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", ElfHeader(ELFCLASS64, ET_EXEC, EM_AARCH64)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF file for aarch64 (64-bit); the launcher image "
         "is for i386 (32-bit)\n"},
        {"a text file as the launcher image", "image",
         [&](BavupackTest *t) { t->Write("image", "root:x:0:0:root:/root:/bin/sh\n"); },
         "bavupack: launcher image image: not a bavuinstall launcher image: not an ELF file\n"},
        {"another program as the launcher image", "image",
         [&](BavupackTest *t) { t->Write("image", std::string(I386Executable()).append(4000, 'p')); },
         "bavupack: launcher image image: not a bavuinstall launcher image: an ELF executable for i386 (32-bit) "
         "without the launcher's mark\n"},
        {"a relocatable object as the installer", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", ElfHeader(ELFCLASS32, ET_REL, EM_386)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF relocatable file for i386, not an "
         "executable\n"},
        // Bound now, not a PIE: DF_1_NOW is no mark of an executable.
        {"a shared object with DF_1_NOW as the installer", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", DynamicObject(DF_1_NOW, false)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF shared object for i386, not an "
         "executable\n"},
        {"a relocatable file with the mark as the launcher image", "image",
         [&](BavupackTest *t) { t->Write("image", WithElfType(Image(3000), ET_REL)); },
         "bavupack: launcher image image: not a bavuinstall launcher image: an ELF file for i386 (32-bit) that is no "
         "static executable\n"},
        {"a core file with the mark as the launcher image", "image",
         [&](BavupackTest *t) { t->Write("image", WithElfType(Image(3000), ET_CORE)); },
         "bavupack: launcher image image: not a bavuinstall launcher image: an ELF file for i386 (32-bit) that is no "
         "static executable\n"},
    };
    // These arguments stay the same for every row, with exe5 allowed missing so no warning reaches
    // stderr.
    const std::vector<std::string> args = {"create", "-o", "out", "--allow-missing", "exe5", "--launcher", "image", "--libs6", "libs.tgz",
                                           "--exe6", "installapp6"};
    // sound writes the good content for any one of the three inputs, so each row can break one and
    // restore it.
    auto sound = [&](const std::string &file) {
        if (file == "libs.tgz")
            WriteTar("libs.tgz", libs);
        else if (file == "installapp6")
            Write("installapp6", i386Exec);
        else
            Write("image", Image(3000));
    };
    for (const char *file : {"image", "libs.tgz", "installapp6"})
        sound(file);
    // The sound inputs must pass once before any row, so no row's refusal can be due to the other
    // two files.
    ASSERT_EQ(Run(args).exitCode, 0) << "the sound inputs";
    ASSERT_EQ(unlink(Path("out").c_str()), 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.bad(this);
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        // Only the three inputs may remain: no out and no temporary file from the refused run.
        EXPECT_EQ(Names(), (std::vector<std::string>{"image", "installapp6", "libs.tgz"})) << "something was left";

        sound(row.file);
        r = Run(args);
        // The same command, with only row.file restored, must now pass; this also clears the way
        // for the next row, whose bad input is written over a sound set.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        (void)unlink(Path("out").c_str());
    }

    // What is taken: a PIE told by DF_1_PIE or by its interpreter, and an
    // image whose mark straddles the packer's 64 KiB reads.
    std::string straddling = FakeElfHead<Elf32_Ehdr, Elf32_Phdr>(70000, ELFCLASS32, EM_386);
    straddling.resize(70000, 'p');
    // The mark starts 10 bytes before the 65536-byte point, so it lies across the boundary between
    // the first and second reads.
    straddling.replace(65536 - 10, strlen(LAUNCHER_IMAGE_MARK), LAUNCHER_IMAGE_MARK);
    const struct {
        const char *name;
        const char *file;
        std::string content;
    } taken[] = {
        {"a PIE by DF_1_PIE", "installapp6", DynamicObject(DF_1_NOW | DF_1_PIE, false)},
        {"a PIE by its interpreter", "installapp6", DynamicObject(0, true)},
        {"the mark across two reads", "image", straddling},
    };
    for (const auto &row : taken) {
        SCOPED_TRACE(row.name);
        Write(row.file, row.content);
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        (void)unlink(Path("out").c_str());
        // Each taken row's input is restored afterwards, so the next row changes only its own
        // file.
        sound(row.file);
    }

    // An existing output without --replace is refused before any input is
    // read: an input that is not there is not reached.
    Write("out", "the last release\n");
    // installapp6 is removed so that a run which reached the inputs would fail on it; the refusal
    // below names out instead.
    ASSERT_EQ(unlink(Path("installapp6").c_str()), 0);
    Result r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "bavupack: out exists; --replace replaces it\n");
    // The refused run must leave the existing output's content unchanged.
    EXPECT_EQ(Read("out"), "the last release\n");
}

// A generation without its installer fails every host of it, and verify
// fails the file: create says so, once per generation, unless
// --allow-missing names it; the file is written either way.
TEST_F(BavupackCreate, CreateWarnsOfAGenerationWithoutItsInstaller)
{
    Write("image", Image(2000));
    // A script whose #! names an absolute path is taken as an installer, so it serves for both
    // generations.
    Write("installapp", "#!/bin/true\n");
    const std::string warn5 = "bavupack: warning: no exe5 entry: every host with libstdc++.so.5 ends with exit 4 and "
                              "runs no installer; verify fails the file unless --allow-missing exe5\n";
    const std::string warn6 = "bavupack: warning: no exe6 entry: every host with libstdc++.so.6 ends with exit 4 and "
                              "runs no installer; verify fails the file unless --allow-missing exe6\n";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"no exe5", {"--exe6", "installapp"}, warn5},
        {"no exe6", {"--exe5", "installapp"}, warn6},
        {"neither", {"--entry", "0x12345678=installapp"}, warn5 + warn6},
        {"both", {"--exe5", "installapp", "--exe6", "installapp"}, ""},
        {"no exe5, allowed", {"--exe6", "installapp", "--allow-missing", "exe5"}, ""},
        {"no exe5, another kind allowed", {"--exe6", "installapp", "--allow-missing", "libs5"}, warn5},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // --replace lets each row write the same out that the previous row left.
        std::vector<std::string> args = {"create", "--replace", "-o", "out", "--launcher", "image"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        // What create warns of is what verify fails, allowed or not.
        r = Run({"verify", "out"});
        // verify is run without --allow-missing, so it fails every row but "both", even those in
        // which create was told to allow the gap.
        EXPECT_EQ(r.exitCode, strcmp(row.name, "both") == 0 ? 0 : 1) << r.out;
    }
    // exe7 is not a kind --allow-missing takes, so this is an argument error with exit status 2
    // and the usage hint.
    Result r = Run({"create", "-o", "out2", "--launcher", "image", "--exe6", "installapp", "--allow-missing", "exe7"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "bavupack: create: --allow-missing takes libs5, libs6, exe5 or exe6, not 'exe7'\n" + kTry);
}

// create's checks read an entry's data and nothing past its end: an
// installer whose dynamic section lies beyond its last byte, where the
// next entry's data would read as DF_1_PIE, is a truncated ELF file.
TEST_F(BavupackCreate, AReadPastAnEntrysEndFails)
{
    Write("image", Image(3000));
    // The whole object is a PIE by DF_1_PIE; cut keeps only its header and program headers, the
    // first 116 bytes.
    const std::string whole = DynamicObject(DF_1_PIE, false);
    std::string cut = whole.substr(0, sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr));
    Elf32_Phdr ph;
    memcpy(&ph, &cut[sizeof(Elf32_Ehdr)], sizeof ph);
    // The dynamic segment's offset is moved past cut's end by one header's size, which in the
    // output is exactly where the next entry's data, tail, begins.
    ph.p_offset = static_cast<Elf32_Off>(cut.size() + EXT_HEADER_SIZE); // the next entry's data
    memcpy(&cut[sizeof(Elf32_Ehdr)], &ph, sizeof ph);
    Write("installapp6", cut);
    // tail holds the original dynamic section, DT_FLAGS_1 with DF_1_PIE and DT_NULL, so only a
    // read past installapp6's end would find the flag.
    Write("tail", whole.substr(sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr), 2 * sizeof(Elf32_Dyn)));
    Result r = Run({"create", "-o", "out", "--launcher", "image", "--exe6", "installapp6", "--entry",
                    "0x12345678=tail", "--allow-missing", "exe5"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "bavupack: entry 1 (exe6 installapp6): installer is a truncated ELF file\n");
    // No out was written; the three inputs are all that remain.
    EXPECT_EQ(Names(), (std::vector<std::string>{"image", "installapp6", "tail"}));
    // The whole object is a PIE and taken.
    Write("installapp6", whole);
    // Packed whole, without tail, the same object is a PIE and passes.
    r = Run({"create", "-o", "out", "--launcher", "image", "--exe6", "installapp6", "--allow-missing", "exe5"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// create writes only a regular file: a device node, a FIFO, a directory or
// a link at -o, and -o naming one of its own inputs, are refused and left
// as they were; an existing output needs --replace, which keeps its mode.
// The nodes lie in the test's scratch directory, never in the real /dev.
TEST_F(BavupackCreate, CreateWritesOnlyARegularFile)
{
    Write("image", Image(3000));
    Write("installapp6", I386Executable());
    Write("keep", "kept");
    // hardlink shares installapp6's inode, so create must know it as that input though its name
    // differs.
    ASSERT_EQ(link(Path("installapp6").c_str(), Path("hardlink").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("keep", Path("link").c_str()), 0);
    // The node of /dev/full, which create once replaced with a launcher.
    const bool node = mknod(Path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
    const struct {
        const char *out;
        std::string err;
    } rows[] = {
        {"full", "bavupack: full is a character device; create writes only a regular file\n"},
        {"fifo", "bavupack: fifo is a FIFO; create writes only a regular file\n"},
        {"dir", "bavupack: dir is a directory; create writes only a regular file\n"},
        {"link", "bavupack: link is a symbolic link; create writes only a regular file\n"},
        {"image", "bavupack: image is the input image; create never writes over its own inputs\n"},
        {"installapp6", "bavupack: installapp6 is the input installapp6; create never writes over its own inputs\n"},
        {"hardlink", "bavupack: hardlink is the input installapp6; create never writes over its own inputs\n"},
        {"keep", "bavupack: keep exists; --replace replaces it\n"},
    };
    const std::vector<std::string> before = Names();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.out);
        // Only the device node row can be skipped, and only when mknod failed.
        if (strcmp(row.out, "full") == 0 && !node)
            continue; // told at the end
        struct stat was;
        ASSERT_EQ(lstat(Path(row.out).c_str(), &was), 0);
        // Each target is tried first without and then with --replace; only keep with --replace is
        // written, and every other run must be refused with the same message.
        for (bool replace : {false, true}) {
            std::vector<std::string> args = {"create", "-o", row.out, "--launcher", "image", "--exe6", "installapp6"};
            if (replace)
                args.insert(args.begin() + 1, "--replace");
            Result r = Run(args);
            const bool refused = !(replace && strcmp(row.out, "keep") == 0);
            if (!refused) {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, row.err);
            struct stat now;
            ASSERT_EQ(lstat(Path(row.out).c_str(), &now), 0);
            // Mode, inode and device number must all be unchanged, so the refused path was neither
            // written nor replaced by a new file.
            EXPECT_EQ(now.st_mode, was.st_mode);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_rdev, was.st_rdev);
            EXPECT_EQ(Names(), before) << "a temporary file was left";
        }
    }
    // installapp6 must still hold the executable after the hardlink and installapp6 rows, so no
    // refused run wrote through the link.
    EXPECT_EQ(Read("installapp6"), I386Executable());

    // Replaced, an output keeps its mode; a new one gets 0755.
    ASSERT_EQ(chmod(Path("keep").c_str(), 0600), 0);
    // One time stamp for both, whenever each starts.
    ASSERT_EQ(Run({"create", "--replace", "-o", "keep", "--launcher", "image", "--exe6", "installapp6"},
                  {"SOURCE_DATE_EPOCH=1700000000"})
                  .exitCode,
              0);
    ASSERT_EQ(
        Run({"create", "-o", "new", "--launcher", "image", "--exe6", "installapp6"}, {"SOURCE_DATE_EPOCH=1700000000"})
            .exitCode,
        0);
    struct stat st;
    ASSERT_EQ(stat(Path("keep").c_str(), &st), 0);
    // keep was set to 0600 before being replaced and keeps that mode, while new, created fresh,
    // gets 0755.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Equal SOURCE_DATE_EPOCH values make both outputs byte-equal despite their different modes
    // and creation paths.
    EXPECT_EQ(Read("keep"), Read("new"));
    // The skip comes last so every other row has already run and been checked.
    if (!node)
        GTEST_SKIP() << "the device node row did not run: mknod needs CAP_MKNOD";
}

// A create ended by a signal in the middle of a large payload leaves
// nothing beside its output. The signal is sent while create is stopped
// in a write of the entry's data, with its temporary file there: the
// window is hit every time, not by timing.
TEST_F(BavupackCreate, CreateEndedBySignalLeavesNothing)
{
    // The test needs a way to stop the child at a chosen system call; where none exists it is
    // skipped instead of relying on timing.
    if (!bavutest::SyscallStopAvailable())
        GTEST_SKIP() << "system calls cannot be stopped here (qemu-user or a kernel before 5.5)";
    Write("image", Image(3000));
    // 64 MiB of data, written in 1 MiB pieces; a sparse file costs no disk.
    {
        // ftruncate on an empty file makes 64 MiB of zero bytes without writing them, and create
        // reads them as the entry's data.
        int fd = open(Path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        ASSERT_EQ(close(fd), 0);
    }
    const std::vector<std::string> before = Names();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // The marker file lies in base_, outside the work directory, so it never appears in
        // Names().
        const std::string seen = base_ + "/window";
        (void)unlink(seen.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int pieces = 0;
            const std::string work = work_;
            // The callback ignores each write whose byte count is not 1 MiB, and acts on the
            // eighth that is; it then looks for a file in the work directory whose name starts
            // with "out." before sending the signal.
            int e = bavutest::StopCallsServedByChild({SYS_write}, [&](const bavutest::StoppedCall &call) {
                if (call.args[2] != (1u << 20) || ++pieces != 8)
                    return;
                // The temporary file is there now, 8 MiB into the entry.
                DIR *d = opendir(work.c_str());
                bool temp = false;
                while (struct dirent *de = d ? readdir(d) : nullptr)
                    temp = temp || strncmp(de->d_name, "out.", 4) == 0;
                if (d)
                    closedir(d);
                // The marker is created only when the temporary file was seen, so the check after
                // waitpid proves the signal came inside the window.
                if (temp) {
                    FILE *f = fopen(seen.c_str(), "we");
                    if (f)
                        fclose(f);
                }
                // The signal is sent while create is stopped in its write, so it arrives with the
                // temporary file present.
                kill(call.pid, sig);
            });
            // 126 marks a failed setup and 127 below a failed exec; either is an exit, not a
            // signal, and fails the WIFSIGNALED check.
            if (e != 0 || chdir(work_.c_str()) != 0)
                _exit(126);
            // create's own output goes to /dev/null so it does not mix with the test's output.
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(BAVUPACK_PATH, BAVUPACK_PATH, "create", "-o", "out", "--launcher", "image", "--entry",
                  "0x12345678=big", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // create must die of the very signal sent, not exit on it; the status is printed
        // otherwise.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(access(seen.c_str(), F_OK), 0) << "the signal did not come while the temporary file was there";
        // No temporary file and no out may remain: the directory must match what it was before the
        // run.
        EXPECT_EQ(Names(), before) << "something was left beside the output";
    }
}

// create started as root's or a pipeline's create, stopped at one call of
// its own (nr, the nth of them) where atCall changes the world; its exit
// status as waitpid gives it.
int RunCreateStoppedAt(const std::string &work, int nr, int nth, bool ignoreHup,
                       const std::function<void(const bavutest::StoppedCall &)> &atCall,
                       const std::vector<const char *> &args)
{
    // Returns -1 when fork fails or waitpid does not return this child; otherwise the raw status
    // for WIFEXITED and its peers.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // As nohup leaves it, for the program it starts.
        if (ignoreHup)
            signal(SIGHUP, SIG_IGN);
        // seen counts every call of nr the child makes, so nth picks the nth of them, whatever its
        // arguments.
        int seen = 0;
        int e = bavutest::StopCallsServedByChild({nr}, [&](const bavutest::StoppedCall &call) {
            if (++seen == nth)
                atCall(call);
        });
        // As in the signal test above, 126 marks a failed setup and 127 a failed exec, so neither
        // can pass for a status create itself gave.
        if (e != 0 || chdir(work.c_str()) != 0)
            _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        // argv[0] is the program's path; the given arguments follow and a null pointer ends the
        // array, as execv needs.
        std::vector<char *> argv = {const_cast<char *>(BAVUPACK_PATH)};
        for (const char *a : args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        execv(BAVUPACK_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

// Under nohup, SIGHUP stays ignored: one sent 8 MiB into the entry's data
// neither ends create nor loses its file. And with --replace, a FIFO that
// takes the output's name after it was judged (while create syncs its
// file, right before the rename) is refused, never replaced.
TEST_F(BavupackCreate, NohupAndANameTakenBeforeTheRename)
{
    if (!bavutest::SyscallStopAvailable())
        GTEST_SKIP() << "system calls cannot be stopped here (qemu-user or a kernel before 5.5)";
    Write("image", Image(3000));
    {
        int fd = open(Path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // 16 MiB of sparse zero bytes, the entry that the ninth write call falls within.
        ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
        ASSERT_EQ(close(fd), 0);
    }
    // SIGHUP is ignored in the child before exec, and an ignored disposition is kept across execv,
    // as under nohup; the ninth write call is counted across every write, not only the 1 MiB ones.
    int status = RunCreateStoppedAt(
        work_, SYS_write, 8 + 1, true, [](const bavutest::StoppedCall &call) { kill(call.pid, SIGHUP); },
        {"create", "-o", "out", "--launcher", "image", "--entry", "0x12345678=big"});
    // create must exit normally with status 0, since the ignored SIGHUP neither ends it nor makes
    // it give up its file.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
    // The output is larger than the entry's 16 MiB alone, since the image and headers come before
    // it.
    EXPECT_GT(st.st_size, 16 << 20);

    // The output is a regular file when judged; a FIFO when renamed over.
    const std::string out = Path("out");
    // At the first fsync out has already been judged a regular file; it is unlinked and a FIFO
    // made under its name before create renames its temporary file.
    status = RunCreateStoppedAt(
        work_, SYS_fsync, 1, false,
        [&](const bavutest::StoppedCall &) {
            (void)unlink(out.c_str());
            (void)mkfifo(out.c_str(), 0600);
        },
        {"create", "--replace", "-o", "out", "--launcher", "image", "--entry", "0x12345678=big"});
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    // create must notice the FIFO and refuse with status 1 instead of renaming over it.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    // Only the two inputs and the FIFO remain: create removed its temporary file when it refused.
    EXPECT_EQ(Names(), (std::vector<std::string>{"big", "image", "out"})) << "something was left beside the output";
}

} // namespace
