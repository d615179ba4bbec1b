#include "cache.h"

#include <cstdlib>
#include <utility>

namespace svmkit {

Cache::Cache(int l_, long budget) : l(l_) {
    heads = static_cast<head_t *>(calloc(l > 0 ? static_cast<size_t>(l) : 1, sizeof(head_t)));
    long elements = budget / static_cast<long>(sizeof(float));
    elements -= static_cast<long>(l) * static_cast<long>(sizeof(head_t)) /
                static_cast<long>(sizeof(float));
    available = elements < 2L * l ? 2L * l : elements;
    lru_sentinel.next = lru_sentinel.prev = &lru_sentinel;
    lru_sentinel.data = nullptr;
    lru_sentinel.len = 0;
    long full = static_cast<long>(l) * l;
    if (l > 0 && available >= full) {
        slots = static_cast<float *>(malloc(sizeof(float) * static_cast<size_t>(full)));
        free_slots = static_cast<float **>(malloc(sizeof(float *) * static_cast<size_t>(l)));
        if (slots == nullptr || free_slots == nullptr) {
            // one column at a time, as for a smaller budget
            free(slots);
            free(free_slots);
            slots = nullptr;
            free_slots = nullptr;
        }
    }
}

Cache::~Cache() {
    if (slots == nullptr)
        for (head_t *h = lru_sentinel.next; h != &lru_sentinel; h = h->next) free(h->data);
    free(slots);
    free(free_slots);
    free(heads);
}

void Cache::lru_delete(head_t *h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

void Cache::lru_insert(head_t *h) {
    h->next = &lru_sentinel;
    h->prev = lru_sentinel.prev;
    h->prev->next = h;
    h->next->prev = h;
}

// Drops a column that is out of the list.
void Cache::evict(head_t *h) {
    if (slots != nullptr)
        free_slots[nr_free_slots++] = h->data;
    else
        free(h->data);
    available += h->len;
    h->data = nullptr;
    h->len = 0;
}

int Cache::get_data(int index, float **data, int len) {
    head_t *h = &heads[index];
    if (h->len > 0) lru_delete(h);
    int more = len - h->len;
    if (more > 0) {
        while (available < more) {
            head_t *old = lru_sentinel.next;
            lru_delete(old);
            evict(old);
        }
        if (slots == nullptr)
            h->data = static_cast<float *>(realloc(h->data, sizeof(float) * static_cast<size_t>(len)));
        else if (h->data == nullptr)
            h->data = nr_free_slots > 0 ? free_slots[--nr_free_slots] : slots + l * next_slot++;
        available -= more;
        std::swap(h->len, len);
    }
    lru_insert(h);
    *data = h->data;
    return len;
}

void Cache::swap_index(int i, int j) {
    if (i == j) return;
    if (heads[i].len > 0) lru_delete(&heads[i]);
    if (heads[j].len > 0) lru_delete(&heads[j]);
    std::swap(heads[i].data, heads[j].data);
    std::swap(heads[i].len, heads[j].len);
    if (heads[i].len > 0) lru_insert(&heads[i]);
    if (heads[j].len > 0) lru_insert(&heads[j]);
    if (i > j) std::swap(i, j);
    for (head_t *h = lru_sentinel.next; h != &lru_sentinel;) {
        head_t *next = h->next;
        if (h->len > j) {
            std::swap(h->data[i], h->data[j]);
        } else if (h->len > i) {
            lru_delete(h);
            evict(h);
        }
        h = next;
    }
}

}  // namespace svmkit
