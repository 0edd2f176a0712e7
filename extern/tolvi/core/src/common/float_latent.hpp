// The order-preserving latent form of float bit patterns: negative values
// below the sign bit S, positive values from S on.
#pragma once

#include <cstdint>

template <class T>
inline constexpr T k_tolvi_sign = static_cast<T>(T{1} << (8 * sizeof(T) - 1));

// All ones when the sign bit of v is set, else zero.
template <class T>
inline T tolvi_sign_smear(T v) {
  return static_cast<T>(T{0} - static_cast<T>(v >> (8 * sizeof(T) - 1)));
}

// Both maps as xor masks rather than branches, so that loops vectorize.
template <class T>
inline T tolvi_to_latent(T bits) {
  return static_cast<T>(bits ^ (tolvi_sign_smear(bits) | k_tolvi_sign<T>));
}

template <class T>
inline T tolvi_from_latent(T latent) {
  return static_cast<T>(latent ^ (static_cast<T>(~tolvi_sign_smear(latent)) | k_tolvi_sign<T>));
}
