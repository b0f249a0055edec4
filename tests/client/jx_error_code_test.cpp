/*
 * Checks the error catalogue: the main table kErrorCodeTable, whose rows hold a code with English,
 * simplified and traditional texts, a second table of non-positive codes, GetErrorText(code, lang)
 * and the named code constants. The table tests pin the row count, the row order and the encoding
 * of each text, using IndexOf to find positions and IsCp936 to validate the double-byte texts. The
 * GetErrorText tests fix the language choice: 1 selects the simplified text, 2 the traditional
 * one, and anything else the English. Negative codes and gaps return an empty string.
 */
#include "client/jx_error_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// A linear scan of the table. On a miss, it records a failure and returns one past the last row,
// so any expected index compared with the result fails too.
size_t IndexOf(int32_t code) {
    for (size_t i = 0; i < kErrorCodeTableRows; ++i) {
        if (kErrorCodeTable[i].code == code) {
            return i;
        }
    }
    ADD_FAILURE() << "code " << code << " has no row";
    return kErrorCodeTableRows;
}

// True when `text` is well-formed code page 936: bytes from 0x80 up only as lead bytes 0x81..0xFE, each
// followed by a trail byte 0x40..0xFE other than 0x7F. Catches a mangled escape in the table.
bool IsCp936(const char* text) {
    // Bytes are read as unsigned, so that values from 0x80 up compare as such.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        // When a lead byte is the last byte before the terminator, p[1] is 0 and fails the < 0x40
        // test, so the scan never steps past the end. For example, a lead 0xCA with trail 0xA7
        // passes and advances two bytes.
        if (*p == 0x80 || *p == 0xFF || p[1] < 0x40 || p[1] == 0x7F || p[1] == 0xFF) {
            return false;
        }
        p += 2;
    }
    return true;
}

// Any byte from 0x80 up counts; English texts must contain none.
bool HasDoubleByteCharacter(const char* text) {
    for (const char* p = text; *p != 0; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            return true;
        }
    }
    return false;
}

// The table holds 602 unique codes, from 0 to 100021, and the indexes below pin where the
// out-of-order rows stand.
TEST(ErrorCatalogueTable, HoldsUniqueCodesInProductOrder) {
    std::set<int32_t> codes;
    for (const ErrorCodeEntry& entry : kErrorCodeTable) {
        EXPECT_TRUE(codes.insert(entry.code).second) << "duplicate code " << entry.code;
    }
    EXPECT_EQ(codes.size(), 602u);
    EXPECT_EQ(*codes.begin(), 0);
    EXPECT_EQ(*codes.rbegin(), 100021);

    EXPECT_EQ(IndexOf(0), 0u);
    EXPECT_EQ(IndexOf(9005), 601u);
    // 100021 stands right after 10004 and before 2000; 3238 between 3234 and 3235.
    EXPECT_EQ(IndexOf(10004), 390u);
    EXPECT_EQ(IndexOf(100021), 391u);
    EXPECT_EQ(IndexOf(2000), 392u);
    EXPECT_EQ(IndexOf(3234), 434u);
    EXPECT_EQ(IndexOf(3238), 435u);
    EXPECT_EQ(IndexOf(3235), 436u);

    // Apart from those rows and the block 10001..10004 before 100021, the codes ascend.
    int32_t previous = -1;
    for (const ErrorCodeEntry& entry : kErrorCodeTable) {
        // Skipped rows leave previous unchanged, so the rows on either side of them are compared
        // directly.
        if (entry.code == 100021 || entry.code == 3238 || (entry.code >= 10001 && entry.code <= 10004)) {
            continue;
        }
        EXPECT_GT(entry.code, previous) << "out of order";
        previous = entry.code;
    }
}

// ASSERT ends the check of a row on a null text, before strlen or the byte scans would dereference
// it.
TEST(ErrorCatalogueTable, EveryRowHasThreeTexts) {
    for (const ErrorCodeEntry& entry : kErrorCodeTable) {
        SCOPED_TRACE(entry.code);
        ASSERT_NE(entry.english, nullptr);
        ASSERT_NE(entry.simplified, nullptr);
        ASSERT_NE(entry.traditional, nullptr);
        EXPECT_FALSE(HasDoubleByteCharacter(entry.english));
        EXPECT_GT(std::strlen(entry.english), 0u);
        // Every row is translated: each Chinese text holds Chinese characters, in valid code page 936.
        EXPECT_TRUE(HasDoubleByteCharacter(entry.simplified));
        EXPECT_TRUE(HasDoubleByteCharacter(entry.traditional));
        EXPECT_TRUE(IsCp936(entry.simplified));
        EXPECT_TRUE(IsCp936(entry.traditional));
    }
}

// GetErrorText returns the stored texts unchanged, trailing and doubled spaces included.
TEST(ErrorCatalogueTable, KeepsOddBlanksOfEnglishTexts) {
    EXPECT_EQ(GetErrorText(366, 0), "Delete backup point which is referenced ");
    EXPECT_EQ(GetErrorText(1401, 0), "General error for CITRIX ");
    EXPECT_EQ(GetErrorText(1126, 0), "vm snapshot status  abnormal");
    EXPECT_EQ(GetErrorText(1205, 0), "VixDiskLib  network error");
    EXPECT_EQ(GetErrorText(3209, 0), "Partition meta file  not found");
}

TEST(ErrorCatalogueTable, StoresChineseTextsAsCp936Bytes) {
    struct Case {
        int code;
        int lang;
        const char* bytes;
    };
    // The last string is split into adjacent literals, because a hex escape would otherwise
    // swallow the hex-digit letters E and C that follow it.
    const Case cases[] = {
        {1, 2, "\xca\xa7\x94\xa1"},  // 失敗
        // 任务主机资源不可用
        {6085, 1, "\xc8\xce\xce\xf1\xd6\xf7\xbb\xfa\xd7\xca\xd4\xb4\xb2\xbb\xbf\xc9\xd3\xc3"},
        // 客戶端啟動服務失敗
        {6042, 2, "\xbf\xcd\x91\xf4\xb6\xcb\x86\xa2\x84\xd3\xb7\xfe\x84\xd5\xca\xa7\x94\xa1"},
        // 獲取ECS產品失敗: a hex-digit letter right after a double-byte character
        {1114, 2,
         "\xab\x40\xc8\xa1"
         "ECS"
         "\xae\x61\xc6\xb7\xca\xa7\x94\xa1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetErrorText(c.code, c.lang), c.bytes) << c.code << "/" << c.lang;
    }
}

// The rows are checked in the listed order, index for index against expected.
TEST(ErrorCatalogueTable, SecondTableHoldsNonPositiveRows) {
    const int32_t expected[] = {0, -1, -2, -3, -4, -5, -6000};
    for (size_t i = 0; i < kErrorCodeTableNonPositiveRows; ++i) {
        EXPECT_EQ(kErrorCodeTableNonPositive[i].code, expected[i]);
    }
    EXPECT_STREQ(kErrorCodeTableNonPositive[0].english, "general success");
    // 作业名重複，請更換
    EXPECT_STREQ(kErrorCodeTableNonPositive[6].traditional,
                 "\xd7\xf7\xd2\xb5\xc3\xfb\xd6\xd8\xd1\x7d\xa3\xac\xd5\x88\xb8\xfc\x93\x51");
}

// The code 0 row yields "General success", not the second table's "general success", so the lookup
// reads only the main table.
TEST(GetErrorText, LooksUpCodesByLanguage) {
    const char* const kSuccessZh = "\xb3\xc9\xb9\xa6";  // 成功
    struct Case {
        int code;
        int lang;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, "General success"},
        {0, 1, kSuccessZh},
        {0, 2, kSuccessZh},
        // Negative codes are never looked up, although the second table has rows for -1 and -6000.
        {-1, 0, ""},
        {-1, 1, ""},
        {-1, 2, ""},
        {-6000, 0, ""},
        {-6000, 2, ""},
        // A gap between families.
        {2, 0, ""},
        {2, 1, ""},
        {999999, 0, ""},
        // 用戶端解析消息錯誤
        {6047, 2, "\xd3\xc3\x91\xf4\xb6\xcb\xbd\xe2\xce\xf6\xcf\xfb\xcf\xa2\xe5\x65\xd5\x60"},
        // Any language other than 1 and 2 is English.
        {6047, 7, "Client parse message error"},
        {6047, -1, "Client parse message error"},
        {250, 1, "\xb2\xce\xca\xfd\xb4\xed\xce\xf3"},  // 参数错误
        {250, 2, "\x9f\x6f\xd0\xa7\x85\xa2\x94\xb5"},  // 無效參數
        {100021, 0, "Backup iSCSI datastore not found"},
        {1400, 0, "General success for  CITRIX"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetErrorText(c.code, c.lang), c.expected) << c.code << "/" << c.lang;
    }
}

// Two rows may share an English text while their Chinese texts differ, so lookup is by code alone.
TEST(GetErrorText, SameEnglishDifferentChinese) {
    EXPECT_EQ(GetErrorText(9003, 0), "s3 storage pool not exist");
    EXPECT_EQ(GetErrorText(9004, 0), "s3 storage pool not exist");
    EXPECT_NE(GetErrorText(9003, 1), GetErrorText(9004, 1));
    EXPECT_NE(GetErrorText(9003, 2), GetErrorText(9004, 2));
}

}  // namespace

// Each name stands for the catalogue row with that text (the texts written out by hand).
TEST(ErrorCatalogueNames, NameTheRowsOfTheirTexts) {
    struct Case {
        int code;
        const char* english;
    } cases[] = {
        {kErrParameter, "Parameter error"},
        {kErrHaGeneric, "HA generic error"},
        {kErrClientAddIp, "Client add ip fail"},
        {kErrClientDeleteIp, "Client delete ip fail"},
        {kErrClientStartService, "Client start service fail"},
        {kErrClientStopService, "Client stop service fail"},
        {kErrClientMountStorage, "Client mount storage fail"},
        {kErrClientUmountStorage, "Client umount storage fail"},
        {kErrClientUnknownType, "Client unknown type error"},
        {kErrClientParseMessage, "Client parse message error"},
        {kErrClientQdiskNotExist, "Client quorum disk not exist"},
        {kErrClientCannotOpenQdisk, "Client can not open quorum disk"},
        {kErrQdiskOffline, "The quorum disk is offline"},
        {kErrCreateScript, "Create script failed"},
        {kErrLocalNicSource, "Get local nic source info failed"},
        {kErrIscsiLogin, "Login iscsi node failed"},
        {kErrIscsiLogout, "Logout iscsi node failed"},
        {kErrScanLocalDisk, "Scan local disk failed"},
        {kErrMatchLocalStorage, "Match local storage info failed"},
        {kErrTaskResourceNotAvailable, "The task host resource is not available"},
    };
    // The lookup goes through GetErrorText, so a constant naming the wrong code shows up as the
    // wrong text.
    for (const Case& c : cases) EXPECT_EQ(GetErrorText(c.code, kErrorTextEnglish), c.english) << c.code;
}
