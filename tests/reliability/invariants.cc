/*
 * Checks every open index in the registry against the rules its data must keep, and gives the
 * first broken rule as text, or an empty string when all hold. The slots and the id map are
 * checked first, because the check of the terms relies on the slots' live flags and token counts.
 * Derived data, such as totals, sorted terms and length arrays, is worked out again from the slots
 * and chains and compared. A turn counter kept between calls spreads the costly check of written
 * texts over many calls.
 */
#include "invariants.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "api/api.h"
#include "frame/frame.h"
#include "search/search.h"

namespace {

// The messages are formed only when a check fails: the fuzz targets check
// after every call, and forming one per slot and term would be most of
// their time.

// Whether the stored text is what the JSON library's writer writes for its
// parsed value (which it writes as it writes a mutable copy; the search
// tests hold it to that).
bool WrittenAsStored(const lxr_doc &d) {
  // A text that does not parse leaves both pointers null and counts as different; both frees
  // accept null.
  yyjson_doc *parsed = yyjson_read(d.raw, d.raw_len, 0);
  size_t len = 0;
  char *written = parsed ? yyjson_write(parsed, 0, &len) : nullptr;
  bool same = written && len == d.raw_len && std::memcmp(written, d.raw, len) == 0;
  free(written);
  yyjson_doc_free(parsed);
  return same;
}

// Texts noted as written are checked about sixteen slots per call, in turn:
// the fuzz targets check after every call, and writing every noted text
// each time would be most of their time.
uint32_t s_written_turn = 0;

// Compares the live and token totals summed over the slots with the index's own counts, then goes
// through the id map from its side. Together the two passes tie each live slot to its map entry in
// both directions.
std::string SlotProblem(const lxr_index &index) {
  uint32_t live = 0;
  // With 100 slots the stride is 7, so 14 or 15 slots take their turn in a call; below 16 slots it
  // is 1 and each slot is checked every time. The added 1 also keeps the modulo from dividing by
  // zero.
  const uint32_t stride = index.slot_count / 16 + 1;
  ++s_written_turn;
  uint64_t tokens = 0;
  for (uint32_t s = 0; s < index.slot_capacity; ++s) {
    const lxr_doc &d = index.slots[s];
    auto where = [s] { return "slot " + std::to_string(s) + ": "; };
    if (s >= index.slot_count) {
      if (d.id || d.raw || d.live || d.raw_len || d.token_count || d.raw_form)
        return where() + "beyond slot_count but not zero";
      continue;
    }
    if (d.live == 1) {
      ++live;
      if (d.id == nullptr || d.raw == nullptr) return where() + "live without its texts";
      if (std::strlen(d.raw) != d.raw_len) return where() + "raw_len differs from the text";
      // Two live slots with the same id fail here, since the map can lead to only one of them.
      if (lxr_id_map_find(&index, d.id) != s) return where() + "id map does not lead to it";
      if (d.raw_form == LXR_RAW_FORM_WRITTEN && s % stride == s_written_turn % stride &&
          !WrittenAsStored(d))
        return where() + "taken as written but the writer writes other bytes";
    } else if (d.live == 0) {
      // A deleted slot stays below slot_count but must give up its tokens, or total_tokens would
      // still count them.
      if (d.id || d.raw || d.raw_len || d.token_count || d.raw_form)
        return where() + "deleted but holds texts, tokens or a form";
    } else {
      return where() + "live flag neither 0 nor 1";
    }
    tokens += d.token_count;
  }
  if (live != index.live_count) return "live_count is wrong";
  if (tokens != index.total_tokens) return "total_tokens is not the sum of the slots'";
  uint32_t keys = 0;
  for (uint32_t i = 0; i < index.id_map_capacity; ++i) {
    if (index.id_map_keys[i] == nullptr) continue;
    ++keys;
    if (index.id_map_hashes[i] !=
        lxr_hash(index.id_map_keys[i], std::strlen(index.id_map_keys[i])))
      return "id map hash differs from its key's";
    uint32_t slot = index.id_map_values[i];
    if (slot >= index.slot_count) return "id map points past the slots";
    const lxr_doc &d = index.slots[slot];
    // An entry may still point to a deleted slot, whose id is null, so live is tested before the
    // strings are compared.
    if (d.live && std::strcmp(d.id, index.id_map_keys[i]) != 0)
      return "id map key differs from its slot's id";
  }
  if (keys != index.id_map_count) return "id_map_count is wrong";
  // A map of capacity 0 is reported too, since both numbers are then zero.
  if (keys == index.id_map_capacity) return "id map without an empty position";
  return "";
}

// Collects the terms from the hash chains, then holds the sorted arrays to that collection. It
// expects SlotProblem to have passed.
std::string TermProblem(const lxr_index &index) {
  uint32_t terms = 0;
  std::vector<const lxr_term *> all;
  all.reserve(index.term_count);
  for (uint32_t b = 0; b < index.bucket_count; ++b) {
    for (const lxr_term *t = index.buckets[b]; t; t = t->next) {
      ++terms;
      all.push_back(t);
      auto where = [t] { return std::string("term '") + t->text + "': "; };
      if (t->length == 0 || t->length > 255 || std::strlen(t->text) != t->length)
        return where() + "bad length";
      if (t->hash != lxr_hash(t->text, t->length)) return where() + "bad hash";
      if (t->hash % index.bucket_count != b) return where() + "in the wrong chain";
      if (t->posting_count > t->posting_capacity) return where() + "postings beyond capacity";
      if (t->mark != 0) return where() + "mark left set";
      for (uint32_t i = 0; i < t->posting_count; ++i) {
        const lxr_posting &p = t->postings[i];
        if (p.slot >= index.slot_count || !index.slots[p.slot].live)
          return where() + "posting for a slot that is not live";
        // Strictly ascending, so a term has at most one posting per slot.
        if (i > 0 && t->postings[i - 1].slot >= p.slot) return where() + "postings not ascending";
        if (p.tf == 0 || p.tf > index.slots[p.slot].token_count)
          return where() + "tf outside the document's tokens";
      }
    }
  }
  if (terms != index.term_count) return "term_count is wrong";
  if (index.fast_ready) {
    if (index.sorted_count != terms) return "sorted terms do not list every term";
    // Sorted by address, so the search below finds the very same term object and not just an equal
    // text. With equal counts and strictly ascending texts, this shows that each term is listed
    // exactly once.
    std::sort(all.begin(), all.end());
    for (uint32_t i = 0; i < index.sorted_count; ++i) {
      const lxr_term *t = index.sorted_terms[i].term;
      if (!std::binary_search(all.begin(), all.end(), t)) return "sorted terms hold a term not in the chains";
      if (index.sorted_terms[i].head != lxr_head_of(t->text, t->length))
        return "a sorted term's head is not its first bytes";
      const lxr_term *before = i > 0 ? index.sorted_terms[i - 1].term : nullptr;
      if (before && lxr_term_bytes_cmp(before->text, before->length, t->text, t->length) >= 0)
        return "sorted terms out of order";
    }
    // The pairs' starts, when kept, are those of the sorted terms as they are.
    uint32_t first = 0;
    // Entry v is the position of the first term whose top two head bytes are at least v. For terms
    // with pairs 5, 5 and 9, entries 0 to 5 hold 0, entries 6 to 9 hold 2 and entry 10 holds 3. As
    // the terms are sorted, first only moves forward.
    for (uint32_t v = 0; index.pair_starts && v <= LXR_PAIR_VALUES; ++v) {
      while (first < index.sorted_count && (index.sorted_terms[first].head >> 48) < v) ++first;
      if (index.pair_starts[v] != first) return "a byte pair's start is out of date";
    }
    // So are the head runs, with their zero padding.
    if (index.head_runs) {
      const lxr_head_runs_view runs = lxr_head_runs_of(&index);
      const uint32_t n = index.sorted_count;
      for (uint64_t p = 0; p < lxr_head_run_positions(n); ++p) {
        // Each position describes a term and its successor, so the last term and the padding after
        // it hold 0.
        uint64_t want = p + 1 < n ? lxr_heads_shared(index.sorted_terms[p].head,
                                                     index.sorted_terms[p + 1].head)
                                  : 0;
        if (runs.shared[p] != want) return "a head run is out of date";
      }
      for (uint64_t b = 0; b < lxr_head_run_blocks(n); ++b) {
        // Blocks past the last full block of positions must hold 0.
        uint8_t least = 0;
        if (b < lxr_head_run_positions(n) / LXR_RUN_BLOCK)
          least = *std::min_element(runs.shared + b * LXR_RUN_BLOCK,
                                    runs.shared + (b + 1) * LXR_RUN_BLOCK);
        if (runs.least[b] != least) return "a block of head runs has the wrong least";
      }
      // And the quads: each distinct first four bytes once, where its terms begin.
      uint32_t q = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t quad = lxr_quad_of(index.sorted_terms[i].head);
        // Equal quads are adjacent in sorted order, so a new one begins wherever the value
        // changes.
        if (i > 0 && quad == lxr_quad_of(index.sorted_terms[i - 1].head)) continue;
        if (q >= index.quad_count || index.quad_keys[q] != quad || index.quad_starts[q] != i)
          return "a quad is out of date";
        ++q;
      }
      // One closing start equal to n ends the last run: three terms with quads A, A, B give starts
      // 0, 2, 3.
      if (q != index.quad_count || index.quad_starts[q] != n) return "the quads do not end";
    }
  }
  // Covers the whole capacity, so a score left behind by an earlier search shows even past the
  // current slots.
  for (uint32_t i = 0; index.scores && i < index.scores_capacity; ++i)
    if (index.scores[i] != 0) return "search scratch not zero between calls";
  for (uint32_t s = 0; index.slot_lengths && s < index.slot_count; ++s) {
    const lxr_doc &doc = index.slots[s];
    // A deleted slot has length -1 and a live document without tokens has 1. In the two narrower
    // arrays deleted becomes 0, which the 1 keeps distinct from an empty document, and lengths at
    // or above an array's limit are stored as that limit.
    double want = !doc.live ? -1.0 : doc.token_count == 0 ? 1.0 : static_cast<double>(doc.token_count);
    if (index.slot_lengths[s] != want) return "slot length out of date";
    uint16_t short_want = want < 0 ? 0
                          : want < LXR_SHORT_LENGTH_MAX ? static_cast<uint16_t>(want)
                                                        : LXR_SHORT_LENGTH_MAX;
    if (index.short_lengths[s] != short_want) return "short slot length out of date";
    uint8_t tiny_want = want < 0                     ? 0
                        : want < LXR_TINY_LENGTH_MAX ? static_cast<uint8_t>(want)
                                                     : LXR_TINY_LENGTH_MAX;
    if (index.tiny_lengths[s] != tiny_want) return "tiny slot length out of date";
  }
  if (!lxr_hit_bitmaps_hold(&index)) return "a kept bitmap of the count is out of date";
  if (!lxr_block_factors_hold(&index)) return "a kept block factor is out of date";
  return "";
}

}  // namespace

// The registry count is tested before the loop, which would otherwise read past the array. Only
// the first problem of the first failing index is reported, with the index's name in front.
std::string CheckInvariants() {
  if (s_index_count > s_index_cap) return "registry count beyond capacity";
  for (uint32_t i = 0; i < s_index_count; ++i) {
    const lxr_index *index = s_indexes[i];
    if (index == nullptr) return "null registry entry";
    std::string problem = SlotProblem(*index);
    if (problem.empty()) problem = TermProblem(*index);
    if (!problem.empty()) return std::string("index '") + index->name + "': " + problem;
  }
  return "";
}
