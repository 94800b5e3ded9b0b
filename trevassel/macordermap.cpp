/*
 * Computes the hash that places keys in MacOrderMap's buckets.
 */
#include "trevassel/macordermap.h"

uint32_t MacOrderHash(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}
