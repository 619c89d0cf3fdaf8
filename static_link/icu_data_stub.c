/* ICU's common data for the statically linked product: a valid, empty table of contents in
 * place of the 31 MB data archive.
 *
 * The product asks ICU for root-locale case mapping and the general category of a character;
 * both read tables that are compiled into libicuuc itself and never this archive. What would
 * read it (locale data, the converters libxml2 falls back to when iconv lacks an encoding)
 * finds nothing here and reports a missing resource, as an ICU built without data does. */
#include <stdint.h>
#include <unicode/udata.h>
#include <unicode/utypes.h>

struct IcuCommonData {
    uint16_t header_size;
    uint8_t magic1;
    uint8_t magic2;
    UDataInfo info;
    uint8_t padding[8]; /* the header is 32 bytes, the table of contents follows it */
    uint32_t entry_count;
    uint32_t reserved;
};

/* The name ICU looks its built-in data up by (icudt<major>_dat). */
__attribute__((aligned(16))) const struct IcuCommonData U_ICUDATA_ENTRY_POINT = {
    .header_size = 32,
    .magic1 = 0xda,
    .magic2 = 0x27,
    .info =
        {
            .size = sizeof(UDataInfo),
            .isBigEndian = U_IS_BIG_ENDIAN,
            .charsetFamily = U_CHARSET_FAMILY,
            .sizeofUChar = sizeof(UChar),
            .dataFormat = {'C', 'm', 'n', 'D'}, /* common data, an offset table of contents */
            .formatVersion = {1, 0, 0, 0},
        },
    .entry_count = 0,
};
