// UTF-8 and UCS-2 converters: the acceptance rules, the counting protocol,
// and every Unicode scalar value against the system's own converters.
#ifdef _WIN32
#include <windows.h>
#endif

#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kiv_test.h"

namespace {

using Words = std::vector<kiv_uint16_t>;
using Bytes = std::string;

// One to_wide call's result. in_left and room_left are the two counts as the converter leaves
// them, so they are remainders: input bytes not consumed and output words not filled.
struct ToWide {
    kiv_status_t status;
    Words out;
    kiv_size_t in_left;
    kiv_size_t room_left;
};

// Converts with exactly `room` words on offer, in a buffer one word longer. The extra word holds
// 0xFFFF as a guard that must survive the call. The counts go in as sizes and come back as
// remainders.
ToWide to_wide(const Bytes &in, kiv_size_t room) {
    Words out(room + 1, 0xFFFF);
    kiv_size_t inbytes = in.size();
    kiv_size_t outwords = room;
    const kiv_status_t rv = kiv_conv_utf8_to_ucs2(in.data(), &inbytes, out.data(), &outwords);
    // Must come before the resize, which drops the guard word.
    EXPECT_EQ(out[room], 0xFFFF) << "wrote past the room";
    // Room less what is left is the number of words written: with room 8 and 6 left, 2 words are
    // kept.
    out.resize(room - outwords);
    return {rv, out, inbytes, outwords};
}

// The mirror of ToWide with the units swapped: in_left counts words, so an unread surrogate pair
// counts as two, and room_left counts bytes.
struct ToNarrow {
    kiv_status_t status;
    Bytes out;
    kiv_size_t in_left;
    kiv_size_t room_left;
};

// Works as to_wide does, with one guard byte of 0x7F after the room.
ToNarrow to_narrow(const Words &in, kiv_size_t room) {
    Bytes out(room + 1, '\x7F');
    kiv_size_t inwords = in.size();
    kiv_size_t outbytes = room;
    const kiv_status_t rv = kiv_conv_ucs2_to_utf8(in.data(), &inwords, out.data(), &outbytes);
    EXPECT_EQ(out[room], '\x7F') << "wrote past the room";
    out.resize(room - outbytes);
    return {rv, out, inwords, outbytes};
}

// Independent encoders, written from the definitions of the two forms.
void append_utf8(Bytes &s, char32_t c) {
    // The value picks the length, and each byte after the first carries six bits, highest first.
    // U+20AC gives E0|2, 80|02, 80|2C, that is E2 82 AC. Surrogates are not refused here, so
    // callers must leave them out.
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Values from 0x10000 up lose that offset and split into two ten-bit halves. U+1F600 leaves
// 0xF600, whose halves 0x3D and 0x200 give D83D DE00.
void append_utf16(Words &w, char32_t c) {
    if (c < 0x10000) {
        w.push_back(static_cast<kiv_uint16_t>(c));
    } else {
        w.push_back(static_cast<kiv_uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
        w.push_back(static_cast<kiv_uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
}

// Takes each byte as unsigned, since a negative char would print as eight digits and be cut off by
// the buffer, which holds just two digits, a space and the terminator.
std::string hex(const Bytes &s) {
    std::string r;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        r += buf;
    }
    return r;
}

// The table fixes the protocol. Running out of room is a success that shows only in in_left.
// KIV_EINVAL and KIV_INCOMPLETE keep what was converted before the bad or unfinished sequence, and
// in_left counts from that sequence's first byte: E2 41 41 leaves 3, not 2.
TEST(Utf8ToUcs2, CasesOfTheRules) {
    struct Case {
        const char *name;
        Bytes in;
        kiv_size_t room;
        kiv_status_t status;
        Words out;
        kiv_size_t in_left;
    };
    const Case cases[] = {
        {"A and e-acute", "A\xC3\xA9", 8, KIV_SUCCESS, {0x0041, 0x00E9}, 0},
        {"room for A only", "A\xC3\xA9", 1, KIV_SUCCESS, {0x0041}, 2},
        {"U+1F600", "\xF0\x9F\x98\x80", 2, KIV_SUCCESS, {0xD83D, 0xDE00}, 0},
        {"U+1F600 with one word of room", "\xF0\x9F\x98\x80", 1, KIV_SUCCESS, {}, 4},
        {"euro sign", "\xE2\x82\xAC", 1, KIV_SUCCESS, {0x20AC}, 0},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 2, KIV_SUCCESS, {0xDBFF, 0xDFFF}, 0},
        {"U+D7FF", "\xED\x9F\xBF", 1, KIV_SUCCESS, {0xD7FF}, 0},
        {"U+E000", "\xEE\x80\x80", 1, KIV_SUCCESS, {0xE000}, 0},
        {"NUL is converted and counted", Bytes("a\0b", 3), 3, KIV_SUCCESS, {0x61, 0x00, 0x62}, 0},
        {"no room at all", "abc", 0, KIV_SUCCESS, {}, 3},
        {"overlong NUL", "\xC0\x80", 4, KIV_EINVAL, {}, 2},
        {"overlong C1", "\xC1\xBF", 4, KIV_EINVAL, {}, 2},
        {"overlong 3-byte", "\xE0\x80\x80", 4, KIV_EINVAL, {}, 3},
        {"overlong 3-byte, top", "\xE0\x9F\xBF", 4, KIV_EINVAL, {}, 3},
        {"surrogate written directly", "\xED\xA0\x80", 4, KIV_EINVAL, {}, 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, KIV_EINVAL, {}, 4},
        {"lead F5", "\xF5\x80\x80\x80", 4, KIV_EINVAL, {}, 4},
        {"5-byte form", "\xF8\x88\x80\x80\x80", 4, KIV_EINVAL, {}, 5},
        {"lead FF", "\xFF\x80\x80\x80\x80", 4, KIV_EINVAL, {}, 5},
        {"lone continuation", "\x80", 4, KIV_EINVAL, {}, 1},
        {"continuation after a character", "a\xBF", 4, KIV_EINVAL, {0x61}, 1},
        {"3-byte lead cut short", "\xE2\x82", 4, KIV_INCOMPLETE, {}, 2},
        {"cut short after a character", "x\xE2\x82", 4, KIV_INCOMPLETE, {0x78}, 2},
        {"3-byte lead, then ASCII", "\xE2\x41\x41", 4, KIV_EINVAL, {}, 3},
        {"4-byte, bad last byte", "\xF0\x9F\x98\x41", 4, KIV_EINVAL, {}, 4},
        // The room test comes before the continuation bytes are read.
        {"malformed but no room", "\xF0\x9F\x98\x41", 1, KIV_SUCCESS, {}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToWide r = to_wide(c.in, c.room);
        EXPECT_KIV_STATUS(c.status, r.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.in_left, c.in_left);
        // Derived instead of tabulated: a character that does not fit takes no room, so U+1F600
        // with one word of room leaves that one word.
        EXPECT_EQ(r.room_left, c.room - c.out.size());
    }
}

// A high surrogate at the end is KIV_INCOMPLETE because its partner may still come, while a low
// one without a high before it can never become valid and is KIV_EINVAL. Conversion stops at the
// first bad word: "high then high" leaves all 3 words although the last two form a pair.
TEST(Ucs2ToUtf8, CasesOfTheRules) {
    struct Case {
        const char *name;
        Words in;
        kiv_size_t room;
        kiv_status_t status;
        Bytes out;
        kiv_size_t in_left;
    };
    const Case cases[] = {
        {"euro sign", {0x20AC}, 3, KIV_SUCCESS, "\xE2\x82\xAC", 0},
        {"euro sign, 2 bytes of room", {0x20AC}, 2, KIV_SUCCESS, "", 1},
        {"e-acute", {0x00E9}, 2, KIV_SUCCESS, "\xC3\xA9", 0},
        {"e-acute, 1 byte of room", {0x00E9}, 1, KIV_SUCCESS, "", 1},
        {"pair", {0xD83D, 0xDE00}, 4, KIV_SUCCESS, "\xF0\x9F\x98\x80", 0},
        {"pair, 3 bytes of room", {0xD83D, 0xDE00}, 3, KIV_SUCCESS, "", 2},
        {"U+FFFF", {0xFFFF}, 3, KIV_SUCCESS, "\xEF\xBF\xBF", 0},
        {"NUL", {0x41, 0x0000}, 2, KIV_SUCCESS, Bytes("A\0", 2), 0},
        {"high surrogate last", {0xD83D}, 8, KIV_INCOMPLETE, "", 1},
        {"high surrogate last, after A", {0x41, 0xD83D}, 8, KIV_INCOMPLETE, "A", 1},
        {"low surrogate alone", {0xDE00}, 8, KIV_EINVAL, "", 1},
        {"high then ASCII", {0xD83D, 0x0041}, 8, KIV_EINVAL, "", 2},
        {"high then high", {0xD83D, 0xD83D, 0xDE00}, 8, KIV_EINVAL, "", 3},
        {"reversed pair", {0x41, 0xDE00, 0xD83D}, 8, KIV_EINVAL, "A", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToNarrow r = to_narrow(c.in, c.room);
        EXPECT_KIV_STATUS(c.status, r.status);
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(hex(r.out), hex(c.out));
        EXPECT_EQ(r.in_left, c.in_left);
        EXPECT_EQ(r.room_left, c.room - c.out.size());
    }
}

// Every scalar value U+0000..U+10FFFF except the surrogates, in one text.
struct AllScalars {
    Bytes utf8;
    Words utf16;
    // Both texts grow in the same pass, so they hold the same characters in the same order. They
    // come to 4,382,592 bytes and 2,160,640 words, small enough for the int lengths of the
    // system's converters.
    AllScalars() {
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            // Surrogates have no valid encoding in either form, and a single one would make the
            // whole text fail to convert.
            if (c >= 0xD800 && c <= 0xDFFF) {
                continue;
            }
            append_utf8(utf8, c);
            append_utf16(utf16, c);
        }
    }
};

// Built on the first call and then shared, as the tests only read it.
const AllScalars &all_scalars() {
    static const AllScalars all;
    return all;
}

TEST(Conversion, EveryScalarValueRoundTrips) {
    const AllScalars &all = all_scalars();

    // The room is exactly the expected size, so both counts must reach 0 and one word too many
    // would hit the guard.
    const ToWide wide = to_wide(all.utf8, all.utf16.size());
    ASSERT_KIV_OK(wide.status);
    EXPECT_EQ(wide.in_left, 0u);
    EXPECT_EQ(wide.room_left, 0u);
    EXPECT_BYTES_EQ(wide.out, all.utf16);

    // Feeds back the converter's own output, not the reference words, which makes this a true
    // round trip.
    const ToNarrow narrow = to_narrow(wide.out, all.utf8.size());
    ASSERT_KIV_OK(narrow.status);
    EXPECT_EQ(narrow.in_left, 0u);
    EXPECT_EQ(narrow.room_left, 0u);
    EXPECT_BYTES_EQ(narrow.out, all.utf8);
}

#ifdef _WIN32
// The system's converters as the oracle (the native build has none).
TEST(Conversion, AgreesWithTheSystemOnValidText) {
    const AllScalars &all = all_scalars();
    const int n = static_cast<int>(all.utf8.size());

    // With no output buffer the call only returns the length needed. The explicit input length
    // matters because the text begins with U+0000, and it also keeps a terminator out of the
    // count. MB_ERR_INVALID_CHARS makes a fault in the reference text fail here instead of being
    // replaced.
    const int wlen = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, all.utf8.data(), n, nullptr, 0);
    ASSERT_GT(wlen, 0) << GetLastError();
    std::wstring sys_wide(static_cast<size_t>(wlen), L'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, all.utf8.data(), n, sys_wide.data(), wlen),
              wlen);
    const ToWide wide = to_wide(all.utf8, static_cast<kiv_size_t>(wlen));
    ASSERT_KIV_OK(wide.status);
    ASSERT_EQ(wide.out.size(), sys_wide.size());
    // The element types differ, so the raw bytes are compared, two per word. The size check above
    // must be fatal, or this could read past the shorter buffer.
    EXPECT_EQ(memcmp(wide.out.data(), sys_wide.data(), sys_wide.size() * 2), 0);

    // For CP_UTF8 the last two arguments must be null.
    const int blen = WideCharToMultiByte(CP_UTF8, 0, sys_wide.data(), wlen, nullptr, 0, nullptr, nullptr);
    ASSERT_GT(blen, 0) << GetLastError();
    std::string sys_narrow(static_cast<size_t>(blen), '\0');
    ASSERT_EQ(
        WideCharToMultiByte(CP_UTF8, 0, sys_wide.data(), wlen, sys_narrow.data(), blen, nullptr, nullptr),
        blen);
    const ToNarrow narrow = to_narrow(wide.out, static_cast<kiv_size_t>(blen));
    ASSERT_KIV_OK(narrow.status);
    EXPECT_BYTES_EQ(narrow.out, sys_narrow);
}

#endif

// Runs from ED A0 80 to ED BF BF, each between valid text, to show that "ok" is kept and nothing
// after the bad sequence is consumed: 9 bytes in, 7 left.
TEST(Utf8ToUcs2, RejectsEverySurrogateWrittenDirectly) {
    for (unsigned c = 0xD800; c <= 0xDFFF; ++c) {
        Bytes in = "ok";
        in += static_cast<char>(0xE0 | (c >> 12));
        in += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        in += static_cast<char>(0x80 | (c & 0x3F));
        in += "tail";
        // Ample room is needed, since a converter short of room may report success before it sees
        // the fault.
        const ToWide r = to_wide(in, 16);
        ASSERT_KIV_STATUS(KIV_EINVAL, r.status) << std::hex << c;
        ASSERT_EQ(r.out, (Words{'o', 'k'}));
        ASSERT_EQ(r.in_left, in.size() - 2);
    }
}

// Spreads each value over more bytes than it needs. 0x7F in two bytes becomes C0|1 and 80|3F, that
// is C1 BF.
TEST(Utf8ToUcs2, RejectsEveryOverlongForm) {
    // Each value below the shortest form's range, written in 2, 3 and 4
    // bytes: C0..C1 xx, E0 80..9F xx, F0 80..8F xx xx.
    struct Form {
        kiv_size_t bytes;
        char32_t limit;  // values below this need fewer bytes
    };
    for (const Form &f : {Form{2, 0x80}, Form{3, 0x800}, Form{4, 0x10000}}) {
        for (char32_t c = 0; c < f.limit; ++c) {
            Bytes in;
            // Indexed by the byte count; entries 0 and 1 are fillers, as the shortest form here
            // has 2 bytes.
            const unsigned lead_marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
            in += static_cast<char>(lead_marks[f.bytes] | (c >> (6 * (f.bytes - 1))));
            // Continuation bytes, from the highest six bits down to the lowest.
            for (kiv_size_t i = f.bytes - 1; i > 0; --i) {
                in += static_cast<char>(0x80 | ((c >> (6 * (i - 1))) & 0x3F));
            }
            // Four words of room cover the two that a 4-byte form asks for, so the room test
            // cannot hide the error.
            const ToWide r = to_wide(in, 4);
            ASSERT_KIV_STATUS(KIV_EINVAL, r.status) << hex(in);
            ASSERT_EQ(r.in_left, f.bytes);
            ASSERT_TRUE(r.out.empty());
        }
    }
}

// F4 90 is the first pair past the limit, as it would start U+110000. Leads F5 to FF must fail
// whatever follows them.
TEST(Utf8ToUcs2, RejectsValuesAboveTheLastScalarAndBadLeads) {
    for (unsigned lead = 0xF4; lead <= 0xFF; ++lead) {
        for (unsigned c1 = 0x80; c1 <= 0xBF; ++c1) {
            if (lead == 0xF4 && c1 < 0x90) {
                continue;  // U+100000..U+10FFFF are valid
            }
            // Five bytes, so that a 4-byte or 5-byte reading is not cut short and the answer
            // cannot be KIV_INCOMPLETE for that reason.
            const Bytes in{static_cast<char>(lead), static_cast<char>(c1), '\x80', '\x80', '\x80'};
            const ToWide r = to_wide(in, 4);
            ASSERT_KIV_STATUS(KIV_EINVAL, r.status) << hex(in);
            ASSERT_EQ(r.in_left, in.size());
        }
    }
}

TEST(Ucs2ToUtf8, RejectsEveryUnpairedSurrogate) {
    // The 16-bit counter can pass 0xDFFF without wrapping, so the loop ends.
    for (kiv_uint16_t s = 0xD800; s <= 0xDFFF; ++s) {
        SCOPED_TRACE(s);
        const bool high = s < 0xDC00;
        // Alone in the middle of a text: a high one before an ordinary
        // word, a low one without a high one before it.
        const ToNarrow middle = to_narrow(Words{'a', s, 'b'}, 16);
        ASSERT_KIV_STATUS(KIV_EINVAL, middle.status);
        ASSERT_EQ(middle.out, "a");
        ASSERT_EQ(middle.in_left, 2u);
        // At the end of the input.
        const ToNarrow last = to_narrow(Words{'a', s}, 16);
        ASSERT_KIV_STATUS(high ? KIV_INCOMPLETE : KIV_EINVAL, last.status);
        ASSERT_EQ(last.out, "a");
        ASSERT_EQ(last.in_left, 1u);
        if (high) {
            // The second high surrogate and the low one would pair up, but the first must be
            // refused, not skipped, so all 3 words stay unread.
            const ToNarrow doubled = to_narrow(Words{s, s, 0xDC00}, 16);
            ASSERT_KIV_STATUS(KIV_EINVAL, doubled.status);
            ASSERT_EQ(doubled.in_left, 3u);
        }
    }
}

// A text with characters of every length in both forms.
const char32_t kMixed[] = {U'a', 0xE9, 0x20AC, 0x1F600, U'z', 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0};

TEST(Conversion, ShortRoomConvertsWholeCharactersAndResumes) {
    Bytes utf8;
    Words utf16;
    // Entry k is the offset just after the first k characters, in each form. The shared index lets
    // a cut in one text be found in the other.
    std::vector<kiv_size_t> utf8_ends{0}, utf16_ends{0};
    for (char32_t c : kMixed) {
        append_utf8(utf8, c);
        append_utf16(utf16, c);
        utf8_ends.push_back(utf8.size());
        utf16_ends.push_back(utf16.size());
    }
    // For every room, the output is exactly the longest prefix of whole
    // characters that fits, and the counts say so; converting the rest with
    // enough room completes the text.
    for (kiv_size_t room = 0; room <= utf16.size(); ++room) {
        SCOPED_TRACE(room);
        kiv_size_t k = 0;
        // Finds how many whole characters fit. The word offsets start 0, 1, 2, 3, 5, so room 4
        // gives k = 3: the pair for U+1F600 does not fit and one word stays unused. The 3
        // characters took 6 of the 28 bytes, so in_left must be 22.
        while (k + 1 < utf16_ends.size() && utf16_ends[k + 1] <= room) {
            ++k;
        }
        const ToWide first = to_wide(utf8, room);
        ASSERT_KIV_OK(first.status);
        ASSERT_EQ(first.out, Words(utf16.begin(), utf16.begin() + utf16_ends[k]));
        ASSERT_EQ(first.in_left, utf8.size() - utf8_ends[k]);
        // Resumes where in_left points. At full room the rest is empty, and converting nothing
        // must succeed too.
        const ToWide rest = to_wide(utf8.substr(utf8_ends[k]), utf16.size());
        ASSERT_KIV_OK(rest.status);
        Words joined = first.out;
        joined.insert(joined.end(), rest.out.begin(), rest.out.end());
        ASSERT_EQ(joined, utf16);
    }
    for (kiv_size_t room = 0; room <= utf8.size(); ++room) {
        SCOPED_TRACE(room);
        kiv_size_t k = 0;
        // The same search over byte offsets 0, 1, 3, 6, 10: room 9 still gives k = 3, so 6 bytes
        // come out and 11 of the 14 words are left.
        while (k + 1 < utf8_ends.size() && utf8_ends[k + 1] <= room) {
            ++k;
        }
        const ToNarrow first = to_narrow(utf16, room);
        ASSERT_KIV_OK(first.status);
        ASSERT_EQ(first.out, utf8.substr(0, utf8_ends[k]));
        ASSERT_EQ(first.in_left, utf16.size() - utf16_ends[k]);
        const ToNarrow rest = to_narrow(
            Words(utf16.begin() + static_cast<std::ptrdiff_t>(utf16_ends[k]), utf16.end()), utf8.size());
        ASSERT_KIV_OK(rest.status);
        ASSERT_EQ(first.out + rest.out, utf8);
    }
}

TEST(Conversion, TruncatedInputIsIncompleteAndCountsWhatCameBefore) {
    for (char32_t c : kMixed) {
        Bytes whole;
        append_utf8(whole, c);
        // Tries each proper prefix of the character. One-byte characters have none, so the loop
        // does not run for them.
        for (kiv_size_t cut = 1; cut < whole.size(); ++cut) {
            const Bytes in = "ab" + whole.substr(0, cut);
            SCOPED_TRACE(hex(in));
            const ToWide r = to_wide(in, 8);
            EXPECT_KIV_STATUS(KIV_INCOMPLETE, r.status);
            EXPECT_EQ(r.out, (Words{'a', 'b'}));
            EXPECT_EQ(r.in_left, cut);
            // The cut character must not take any of the room: 8 words less "ab" is 6.
            EXPECT_EQ(r.room_left, 6u);
            // Once the rest arrives the character converts.
            const ToWide resumed = to_wide(whole, 8);
            EXPECT_KIV_OK(resumed.status);
            EXPECT_EQ(resumed.in_left, 0u);
        }
        Words pair;
        append_utf16(pair, c);
        // Only characters above U+FFFF take two words and so can be cut in this form.
        if (pair.size() == 2) {
            const ToNarrow r = to_narrow(Words{'a', pair[0]}, 8);
            EXPECT_KIV_STATUS(KIV_INCOMPLETE, r.status);
            EXPECT_EQ(r.out, "a");
            EXPECT_EQ(r.in_left, 1u);
        }
    }
}

}  // namespace
