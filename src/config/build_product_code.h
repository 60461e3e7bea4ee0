// The product code this program is built for: "quendal" (the first brand) or
// "norvix" (the second). Set by the build option QUENDAL_PRODUCT_CODE.
#pragma once

#ifndef QUENDAL_PRODUCT_CODE
#define QUENDAL_PRODUCT_CODE "quendal"
#endif
