// The index record: its name rule, creation and release, and adding or
// replacing one document's stored text. Slots are never removed or handed to
// another id; slot order is the order in which ids first arrived, the
// ranking's tie-break.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "frame/outbuf.h"
#include "frame/probe.h"
#include "frame/utf8.h"

const char *lxr_index_name_problem(const char *name) {
  if (name[0] == '\0') return "is empty";
  if (std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return "must not contain '/' or be '.' or '..', since it names the index's directory";
  size_t len = std::strlen(name);
  // A longer name would be stored cut and never found again under the
  // caller's text; a name that is not UTF-8 could never be written to the
  // index list, so the index would silently vanish at the next start.
  if (len > LXR_MAX_INDEX_NAME) return "is longer than 255 bytes";
  if (!lxr_utf8_valid(name, len)) return "is not valid UTF-8";
  return nullptr;
}

size_t lxr_index_identity_json(const lxr_index *index, char *out) {
  static const char head[] = "{\"name\":\"";
  static const char middle[] = "\",\"primary_key\":\"";
  char *p = out;
  std::memcpy(p, head, sizeof head - 1);
  p += sizeof head - 1;
  p += lxr_json_escape_into(p, index->name, std::strlen(index->name));
  std::memcpy(p, middle, sizeof middle - 1);
  p += sizeof middle - 1;
  p += lxr_json_escape_into(p, index->primary_key, std::strlen(index->primary_key));
  return static_cast<size_t>(p - out);
}

lxr_index *lxr_index_new(const char *name, const char *primary_key) {
  auto index = static_cast<lxr_index *>(lxr_calloc(1, sizeof(lxr_index)));
  if (index == nullptr) {
    lxr_error("oom: index");
    return nullptr;
  }
  std::snprintf(index->name, sizeof index->name, "%s", name);
  // The key is cut to its first 127 bytes, never inside a character: the
  // record's key is written into meta.json and every result that names it,
  // which a broken character would make unreadable.
  const char *key = primary_key ? primary_key : "id";
  size_t key_len = lxr_utf8_cut(key, std::strlen(key), sizeof index->primary_key - 1);
  std::memcpy(index->primary_key, key, key_len);
  index->primary_key[key_len] = '\0';
  index->buckets = static_cast<lxr_term **>(lxr_calloc(1024, sizeof(lxr_term *)));
  if (index->buckets == nullptr) {
    lxr_free(index);
    lxr_error("oom: buckets");
    return nullptr;
  }
  index->bucket_count = 1024;
  index->slots = static_cast<lxr_doc *>(lxr_calloc(64, sizeof(lxr_doc)));
  index->id_map_keys = static_cast<char **>(lxr_calloc(256, sizeof(char *)));
  index->id_map_values = static_cast<uint32_t *>(lxr_calloc(256, sizeof(uint32_t)));
  index->id_map_hashes = static_cast<uint64_t *>(lxr_calloc(256, sizeof(uint64_t)));
  if (index->slots == nullptr || index->id_map_keys == nullptr ||
      index->id_map_values == nullptr || index->id_map_hashes == nullptr) {
    // A record is never left without its id map: creation fails as a whole.
    lxr_free(index->slots);
    lxr_free(index->id_map_keys);
    lxr_free(index->id_map_values);
    lxr_free(index->id_map_hashes);
    lxr_free(index->buckets);
    lxr_free(index);
    lxr_error("oom: docs");
    return nullptr;
  }
  index->slot_capacity = 64;
  index->id_map_capacity = 256;
  index->fast_ready = true;  // an empty dictionary, described by no sorted terms
  index->dictionary_complete = true;
  return index;
}

void lxr_index_free(lxr_index *index) {
  if (index == nullptr) return;
  lxr_terms_clear(index);
  lxr_free(index->buckets);
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    lxr_index_release_text(index, index->slots[i].id);
    lxr_index_release_text(index, index->slots[i].raw);
  }
  // A block whose terms were never adopted (a snapshot that proved unusable).
  while (lxr_term_block *block = index->term_blocks) {
    index->term_blocks = block->next;
    lxr_free(block);
  }
  lxr_free(index->sorted_terms);
  lxr_order_tables_drop(index);
  lxr_free(index->scores);
  lxr_free(index->search_buffer);
  lxr_search_keeps_drop(index);
  lxr_slot_lengths_drop(index);
  lxr_free(index->slots);
  for (uint32_t i = 0; i < index->id_map_capacity; ++i)
    lxr_index_release_text(index, index->id_map_keys[i]);
  lxr_free(index->id_map_keys);
  lxr_free(index->id_map_values);
  lxr_free(index->id_map_hashes);
  // Last: everything above may point into the view.
  if (index->borrowed.release) index->borrowed.release(index->borrowed.owner);
  lxr_free(index);
}

void lxr_index_release_text(const lxr_index *index, const char *text) {
  if (!lxr_index_borrows(index, text)) lxr_free(const_cast<char *>(text));
}

bool lxr_index_reserve(lxr_index *index, uint64_t new_slots, uint64_t new_ids) {
  uint64_t wanted = index->slot_count + new_slots;
  uint64_t capacity = index->slot_capacity;
  while (capacity < wanted) capacity *= 2;
  if (capacity > 0xFFFFFFFFu) {
    lxr_error("oom: docs");
    return false;
  }
  if (capacity > index->slot_capacity) {
    auto slots = static_cast<lxr_doc *>(
        lxr_realloc(index->slots, static_cast<size_t>(capacity) * sizeof(lxr_doc)));
    if (slots == nullptr) {
      lxr_error("oom: docs");
      return false;
    }
    // Slots beyond slot_count are all zero.
    std::memset(slots + index->slot_capacity, 0,
                static_cast<size_t>(capacity - index->slot_capacity) * sizeof(lxr_doc));
    index->slots = slots;
    uint32_t before = index->slot_capacity;
    index->slot_capacity = static_cast<uint32_t>(capacity);
    // Derived arrays: when they cannot grow, the next search makes them
    // again.
    if (index->slot_lengths && !lxr_slot_lengths_grow(index, before, index->slot_capacity))
      lxr_slot_lengths_drop(index);
  }
  if (!lxr_id_map_reserve(index, new_ids)) {
    lxr_error("oom: docs");
    return false;
  }
  return true;
}

uint32_t lxr_index_put_doc(lxr_index *index, char *slot_id, char *map_id, char *raw,
                           uint64_t raw_len, lxr_slot_change *change) {
  uint32_t slot = lxr_id_map_find(index, slot_id);
  if (slot == LXR_NO_SLOT) {
    slot = index->slot_count++;
    lxr_doc &doc = index->slots[slot];
    doc.id = slot_id;
    doc.raw = raw;
    doc.raw_len = raw_len;
    doc.raw_form = LXR_RAW_FORM_UNKNOWN;
    doc.token_count = 0;
    doc.live = 1;
    ++index->live_count;
    lxr_slot_length_update(index, slot);
    lxr_id_map_insert_owned(index, map_id, slot);
    *change = {slot, nullptr, 0, true, false, nullptr};
    return slot;
  }
  // A replacement, or a deleted document brought back in its old slot; the
  // next dictionary update sets its token count.
  lxr_index_release_text(index, map_id);
  lxr_doc &doc = index->slots[slot];
  *change = {slot, doc.raw, doc.raw_len, false, doc.live != 0, nullptr};
  doc.raw = raw;
  doc.raw_len = raw_len;
  doc.raw_form = LXR_RAW_FORM_UNKNOWN;
  if (!doc.live) ++index->live_count;
  doc.live = 1;
  lxr_slot_length_update(index, slot);
  if (doc.id == nullptr) {
    doc.id = slot_id;
  } else {
    lxr_index_release_text(index, slot_id);
  }
  return slot;
}

void lxr_index_clear_slot(lxr_index *index, uint32_t slot, lxr_slot_change *change) {
  lxr_doc &doc = index->slots[slot];
  *change = {slot, doc.raw, doc.raw_len, false, doc.live != 0, doc.id};
  if (doc.live) --index->live_count;
  doc.live = 0;
  doc.id = nullptr;
  doc.raw = nullptr;
  doc.raw_len = 0;
  doc.raw_form = LXR_RAW_FORM_UNKNOWN;
  doc.token_count = 0;
  lxr_slot_length_update(index, slot);
}

void lxr_index_revert(lxr_index *index, lxr_slot_change *changes, size_t count) {
  // In reverse: appended slots are the last ones, latest last.
  for (size_t i = count; i-- > 0;) {
    lxr_slot_change &c = changes[i];
    lxr_doc &doc = index->slots[c.slot];
    char *held = doc.raw;
    uint64_t held_len = doc.raw_len;
    if (doc.live) --index->live_count;
    if (c.appended) {
      lxr_id_map_remove(index, doc.id);
      lxr_index_release_text(index, doc.id);
      doc = lxr_doc{};
      --index->slot_count;
    } else {
      doc.raw = const_cast<char *>(c.old_raw);
      doc.raw_len = c.old_len;
      doc.raw_form = LXR_RAW_FORM_UNKNOWN;
      doc.live = c.was_live ? 1 : 0;
      if (doc.live) ++index->live_count;
      if (c.old_id) {
        lxr_index_release_text(index, doc.id);  // a delete took the id: it comes back
        doc.id = c.old_id;
      } else if (!c.was_live) {
        lxr_index_release_text(index, doc.id);  // a deleted document the change brought back
        doc.id = nullptr;
      }
    }
    lxr_slot_length_update(index, c.slot);
    c.old_raw = held;
    c.old_len = held_len;
    c.old_id = nullptr;
  }
}

void lxr_slot_changes_release(const lxr_index *index, lxr_slot_change *changes,
                              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    lxr_index_release_text(index, changes[i].old_raw);
    lxr_index_release_text(index, changes[i].old_id);
    changes[i].old_raw = nullptr;
    changes[i].old_id = nullptr;
  }
}

void lxr_hit_bitmaps_drop(lxr_index *index) {
  lxr_free(index->hit_bitmaps);
  index->hit_bitmaps = nullptr;
}

void lxr_search_keeps_drop(lxr_index *index) {
  lxr_hit_bitmaps_drop(index);
  lxr_free(index->block_factors);
  index->block_factors = nullptr;
}

void lxr_slot_length_update(lxr_index *index, uint32_t slot) {
  // Every change of a slot passes here: what searches kept of its old state
  // goes.
  lxr_search_keeps_drop(index);
  if (index->slot_lengths == nullptr) return;
  const lxr_doc &doc = index->slots[slot];
  double length =
      !doc.live ? -1.0 : doc.token_count == 0 ? 1.0 : static_cast<double>(doc.token_count);
  index->slot_lengths[slot] = length;
  index->short_lengths[slot] =
      length < 0 ? 0
      : length < LXR_SHORT_LENGTH_MAX ? static_cast<uint16_t>(length)
                                      : LXR_SHORT_LENGTH_MAX;
  index->tiny_lengths[slot] = length < 0                     ? 0
                              : length < LXR_TINY_LENGTH_MAX ? static_cast<uint8_t>(length)
                                                             : LXR_TINY_LENGTH_MAX;
  double &least = index->least_lengths[slot / LXR_LENGTH_RANGE];
  if (length >= 0 && length < least) least = length;
}

void lxr_slot_lengths_refill(lxr_index *index) {
  if (index->slot_lengths == nullptr) return;
  size_t ranges = index->slot_capacity / LXR_LENGTH_RANGE + 1;
  for (size_t r = 0; r < ranges; ++r) index->least_lengths[r] = INFINITY;
  for (uint32_t s = 0; s < index->slot_count; ++s) lxr_slot_length_update(index, s);
}

void lxr_slot_lengths_drop(lxr_index *index) {
  lxr_free(index->slot_lengths);
  lxr_free(index->least_lengths);
  lxr_free(index->short_lengths);
  lxr_free(index->tiny_lengths);
  index->slot_lengths = nullptr;
  index->least_lengths = nullptr;
  index->short_lengths = nullptr;
  index->tiny_lengths = nullptr;
}

bool lxr_slot_lengths_grow(lxr_index *index, uint32_t before, uint32_t capacity) {
  // One more length than slots, and one more range than whole ranges: the
  // arrays are never empty.
  size_t ranges_before = index->least_lengths ? before / LXR_LENGTH_RANGE + 1 : 0;
  size_t ranges = capacity / LXR_LENGTH_RANGE + 1;
  auto lengths = static_cast<double *>(
      lxr_realloc(index->slot_lengths, sizeof(double) * (static_cast<size_t>(capacity) + 1)));
  if (lengths == nullptr) return false;
  index->slot_lengths = lengths;
  auto least = static_cast<double *>(lxr_realloc(index->least_lengths, sizeof(double) * ranges));
  if (least == nullptr) return false;
  index->least_lengths = least;
  for (size_t r = ranges_before; r < ranges; ++r) least[r] = INFINITY;
  auto shorts = static_cast<uint16_t *>(lxr_realloc(
      index->short_lengths, sizeof(uint16_t) * (static_cast<size_t>(capacity) + 1)));
  if (shorts == nullptr) return false;
  index->short_lengths = shorts;
  auto tinys = static_cast<uint8_t *>(
      lxr_realloc(index->tiny_lengths, static_cast<size_t>(capacity) + 1));
  if (tinys == nullptr) return false;
  index->tiny_lengths = tinys;
  return true;
}

bool lxr_slot_lengths_ready(lxr_index *index) {
  if (index->slot_lengths) return true;
  if (!lxr_slot_lengths_grow(index, 0, index->slot_capacity)) {
    lxr_slot_lengths_drop(index);
    return false;
  }
  lxr_slot_lengths_refill(index);
  return true;
}

bool lxr_index_count_new_ids(const lxr_index *index, char *const *ids, size_t count,
                             uint64_t *new_ids, bool *first) {
  size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  // Positions hold 1 + the batch position of an id, 0 when empty.
  lxr_owned<size_t> seen(static_cast<size_t *>(lxr_calloc(capacity, sizeof(size_t))));
  if (!seen) return false;
  size_t *table = seen.get();
  *new_ids = 0;
  for (size_t i = 0; i < count; ++i) {
    const char *id = ids[i];
    size_t pos = lxr_probe(
        capacity, lxr_hash(id, std::strlen(id)), [table](size_t p) { return table[p] == 0; },
        [table, ids, id](size_t p) { return std::strcmp(ids[table[p] - 1], id) == 0; });
    first[i] = table[pos] == 0;
    if (!first[i]) continue;
    table[pos] = i + 1;
    if (lxr_id_map_find(index, id) == LXR_NO_SLOT) ++*new_ids;
  }
  return true;
}

bool lxr_index_add_raw_doc(lxr_index *index, const char *id, const char *raw) {
  bool is_new = lxr_id_map_find(index, id) == LXR_NO_SLOT;
  if (is_new && !lxr_index_reserve(index, 1, 1)) return false;
  // All copies first: a slot is never left live without its texts.
  size_t raw_len = std::strlen(raw);
  lxr_text slot_id(lxr_strdup(id));
  lxr_text map_id(lxr_strdup(id));
  lxr_text raw_copy(lxr_strndup(raw, raw_len));
  if (!slot_id || !map_id || !raw_copy) {
    lxr_error("oom: document '%s'", id);
    return false;
  }
  lxr_slot_change change;
  lxr_index_put_doc(index, slot_id.release(), map_id.release(), raw_copy.release(), raw_len,
                    &change);
  lxr_slot_changes_release(index, &change, 1);
  return true;
}
