// The shipped requirement tables and preferred locations, field by field.
// Nothing in this program runs discovery on them, so they are seen as the
// launcher starts with them.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libs/libs.h"

namespace {

// Only the fields that differ between records; status and foundDir are checked to be zero and null
// for every record, and alternate is checked by the caller because it depends on the index.
struct ExpectedRecord {
    int16_t kind;
    const char *linkName;
    const char *realFileName;
    const char *archiveMemberName;
    int32_t generationCode;
};

// The ASSERT_NE checks return from this helper only, before EXPECT_STREQ would compare against a
// null pointer; status 0 and a null foundDir are how the tables look before any discovery.
void ExpectRecord(const _LIB_FILES_INFO_ &got, const ExpectedRecord &want)
{
    EXPECT_EQ(got.kind, want.kind);
    ASSERT_NE(got.linkName, nullptr);
    ASSERT_NE(got.realFileName, nullptr);
    ASSERT_NE(got.archiveMemberName, nullptr);
    EXPECT_STREQ(got.linkName, want.linkName);
    EXPECT_STREQ(got.realFileName, want.realFileName);
    EXPECT_STREQ(got.archiveMemberName, want.archiveMemberName);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.generationCode, want.generationCode);
    EXPECT_EQ(got.foundDir, nullptr);
}

// Used on the record just past the last expected entry, which must have every field zero or null.
void ExpectAllZero(const _LIB_FILES_INFO_ &r)
{
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.linkName, nullptr);
    EXPECT_EQ(r.realFileName, nullptr);
    EXPECT_EQ(r.archiveMemberName, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.generationCode, 0);
    EXPECT_EQ(r.foundDir, nullptr);
    EXPECT_EQ(r.alternate, nullptr);
}

TEST(Tables, RequirementTableHoldsTheFiveLibraries)
{
    const ExpectedRecord want[] = {
        {0x0002, "/usr/lib/libpng.so.3", "/usr/lib/libpng.so.3.1.2.8", "./libpng.so.3.1.2.8", 0},
        {0x0002, "/usr/lib/libqt-mt.so.3", "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "./libqt-mt.so.3.3.4", 0},
        {0x0408, "/lib/libm.so.6", "/lib/libm-2.3.5.so", "./libm-2.3.5.so", 0},
        {0x0408, "/lib/libc.so.6", "/lib/libc-2.3.5.so", "./libc-2.3.5.so", 0},
        {0x0C02, "/usr/lib/libstdc++.so.6", "/usr/lib/libstdc++.so.6.0.7", "./libstdc++.so.6.0.7", 0x45784536},
    };
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE("libinfo[" + std::to_string(i) + "]");
        ExpectRecord(libinfo[i], want[i]);
        // Only index 4, the libstdc++.so.6 record, points at libInfoC5[0]; the other four have no
        // alternate.
        EXPECT_EQ(libinfo[i].alternate, i == 4 ? &libInfoC5[0] : nullptr);
    }
    ExpectAllZero(libinfo[5]);
}

TEST(Tables, AlternateTableHoldsTheOlderRuntime)
{
    // Same kind as libinfo[4] but with its own generation code and .so.5 names.
    ExpectRecord(libInfoC5[0], {0x0C02, "/usr/lib/libstdc++.so.5", "/usr/lib/libstdc++.so.5.0.7",
                                "./libstdc++.so.5.0.7", 0x45784535});
    // A null alternate here keeps the chain from libinfo[4] one step long.
    EXPECT_EQ(libInfoC5[0].alternate, nullptr);
    ExpectAllZero(libInfoC5[1]);
}

TEST(Tables, PreferredLocationsInSearchOrder)
{
    const struct {
        uint32_t recurse;
        const char *basePath;
        const char *subDir;
    } want[] = {
        {0, "", "lib"}, {1, "/lib", "tls"}, {0, "/usr", "lib"}, {1, "/usr/lib", "qt3"}, {1, "/usr/lib", "qt-3.3"},
    };
    // Index order is checked, so reordering PrefLibPaths fails this test even if the set of
    // entries is unchanged.
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE("PrefLibPaths[" + std::to_string(i) + "]");
        EXPECT_EQ(PrefLibPaths[i].recurse, want[i].recurse);
        ASSERT_NE(PrefLibPaths[i].basePath, nullptr);
        ASSERT_NE(PrefLibPaths[i].subDir, nullptr);
        EXPECT_STREQ(PrefLibPaths[i].basePath, want[i].basePath);
        EXPECT_STREQ(PrefLibPaths[i].subDir, want[i].subDir);
    }
    // The sixth entry is all zero and null, following the five locations.
    EXPECT_EQ(PrefLibPaths[5].recurse, 0u);
    EXPECT_EQ(PrefLibPaths[5].basePath, nullptr);
    EXPECT_EQ(PrefLibPaths[5].subDir, nullptr);
}

TEST(Tables, NothingFoundAtStart)
{
    // Both functions are given libinfo as shipped, where every status is 0 and every foundDir
    // null, and both must report 0.
    EXPECT_EQ(AreAllLibsFound(libinfo), 0);
    EXPECT_EQ(GetStdLibcppVersion(libinfo), 0);
}

} // namespace
