// The codec table and its registration on a decompression context.
#include <array>

#include "decoders.h"
#include "tolvi.h"

namespace {

// Descriptors keep pointers to these arrays, so they need static storage.
constexpr ZL_Type k_one_numeric[] = {ZL_Type_numeric};
constexpr ZL_Type k_two_numeric[] = {ZL_Type_numeric, ZL_Type_numeric};

// The descriptor is written from the encoder's side: its out streams are the decoder's inputs, and
// its in stream is what the decoder produces.
constexpr ZL_TypedDecoderDesc row(ZL_IDType ctid, ZL_TypedDecoderFn fn, const char* name,
                                  size_t inputs) {
  ZL_TypedDecoderDesc d{};
  d.gd.CTid = ctid;
  d.gd.inStreamType = ZL_Type_numeric;
  // Any count other than 1 selects the two-entry array, so inputs must be 1 or 2.
  d.gd.outStreamTypes = inputs == 1 ? k_one_numeric : k_two_numeric;
  d.gd.nbOutStreams = inputs;
  d.transform_f = fn;
  d.name = name;
  return d;
}

}  // namespace

// Registration order is the row order, not the CTid order.
extern const std::array<ZL_TypedDecoderDesc, 15> kDecoders;
// The extern declaration above gives the table external linkage, which a namespace-scope const
// lacks by default. Its size is spelled out in both places and has to follow the number of rows.
const std::array<ZL_TypedDecoderDesc, 15> kDecoders{{
    row(0x72d701, DI_tolvi_delta_w, "tolvi.lossless.delta_w", 1),
    row(0x72d702, DI_tolvi_delta_n, "tolvi.lossless.delta_n", 1),
    row(0x72d703, DI_tolvi_planar, "tolvi.lossless.planar", 1),
    row(0x72d705, DI_tolvi_med, "tolvi.lossless.med", 1),
    row(0x72d706, DI_tolvi_average, "tolvi.lossless.average", 1),
    row(0x72d707, DI_tolvi_wp_static, "tolvi.lossless.wp_static", 1),
    row(0x72d704, DI_tolvi_deinterleave, "tolvi.lossless.deinterleave", 2),
    row(0x72d708, DI_tolvi_binoffset, "tolvi.lossless.pco_binoffset", 2),
    row(0x72d709, DI_tolvi_intmult, "tolvi.lossless.pco_intmult", 2),
    row(0x72d70a, DI_tolvi_floatquant, "tolvi.lossless.pco_floatquant", 2),
    row(0x72d70b, DI_tolvi_floatmult, "tolvi.lossless.pco_floatmult", 2),
    row(0x72d70c, DI_tolvi_nodata, "tolvi.lossless.nodata", 2),
    row(0x72d781, DI_tolvi_quant_linear, "tolvi.lossy.quant_linear", 1),
    row(0x72d782, DI_tolvi_quant_log, "tolvi.lossy.quant_log", 1),
    row(0x72d783, DI_tolvi_quant_sqrt, "tolvi.lossy.quant_sqrt", 1),
}};

// Stops at the first failure, when the rows before it have already been handed to dctx.
extern "C" ZL_Report tolvi_register_decoders(ZL_DCtx* dctx) {
  for (const ZL_TypedDecoderDesc& desc : kDecoders) {
    ZL_Report r = ZL_DCtx_registerTypedDecoder(dctx, &desc);
    if (ZL_isError(r)) return r;
  }
  return ZL_returnSuccess();
}

// Dropping the low 8 bits compares the whole block, so ids without a row in the table also count
// as owned.
extern "C" int tolvi_owns_ctid(uint32_t ctid) { return (ctid >> 8) == 0x72d7u ? 1 : 0; }

// Bit 7 separates the halves of the block: 0x72d781 >> 7 is 0xe5af, while 0x72d70c >> 7 is 0xe5ae.
// A new lossy codec therefore needs an id from 0x72d780 up.
extern "C" int tolvi_ctid_is_lossy(uint32_t ctid) { return (ctid >> 7) == 0xe5afu ? 1 : 0; }
