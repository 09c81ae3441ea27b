// Icudata: the ICU data package linked into the program in place of ICU's
// own, which is 31 MB of locale, collation, conversion and name data the
// program never uses. It is data, not code: no area calls it and it depends
// on none. ICU's common library, which base links, finds it by its symbol,
// so the area has no header and this file is its map.
//
//   empty_package.cc  a valid common data package that holds no items (this file)
//
// The four Unicode calls the program makes (u_tolower, u_foldCase,
// u_charType, u_hasBinaryProperty for White_Space) answer from property
// tables compiled into ICU's common library; none of them opens a data item.
// The common library still refers to one linked-in package by the symbol
// U_ICUDATA_ENTRY_POINT, so this file defines it as a valid common data
// package that holds no items. An ICU call that does need a data item then
// looks for it in ICU's data directory and, finding none there, fails with
// an error status, as it would with the item missing from a full package.
//
// The layout is ICU's documented one: a header (its size, the magic bytes
// 0xda 0x27, a UDataInfo naming the format "CmnD" version 1), padded to a
// multiple of 16 bytes, then the table of contents, whose first 32-bit word
// is the number of items.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

namespace icudata {

struct EmptyCommonData {
  uint16_t header_size;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  uint8_t padding[8];
  uint32_t item_count;
};

static_assert(sizeof(UDataInfo) == 20);
static_assert(offsetof(EmptyCommonData, item_count) == 32);

}  // namespace icudata

extern "C" {
// ICU reads the package in place: 16-byte alignment is what it asks of data.
alignas(16) extern const icudata::EmptyCommonData U_ICUDATA_ENTRY_POINT;
alignas(16) const icudata::EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    .header_size = offsetof(icudata::EmptyCommonData, item_count),
    .magic1 = 0xda,
    .magic2 = 0x27,
    .info =
        {
            .size = sizeof(UDataInfo),
            .reservedWord = 0,
            .isBigEndian = U_IS_BIG_ENDIAN,
            .charsetFamily = U_CHARSET_FAMILY,
            .sizeofUChar = sizeof(UChar),
            .reservedByte = 0,
            .dataFormat = {'C', 'm', 'n', 'D'},
            .formatVersion = {1, 0, 0, 0},
            .dataVersion = {0, 0, 0, 0},
        },
    .padding = {},
    .item_count = 0,
};
}
