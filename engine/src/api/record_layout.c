/* Compiles the public header as C and checks that C sees the same record layout as the engine. */
#include "api/record_layout.h"

/* The tags are the bytes of their names in memory order. */
_Static_assert(SORNAK_EXT_TAG_PKST == 0x54534b50u, "PKST tag");
_Static_assert(SORNAK_EXT_TAG_WHRN == 0x4e524857u, "WHRN tag");
