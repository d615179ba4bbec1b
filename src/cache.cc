/*
 * Holds columns of floats within a memory budget and drops the least recently used ones to make
 * room. get_data takes a column out of a circular list, brings it up to date, grows it if needed
 * and puts it back at the recent end. Swaps of two positions are only logged, and each column
 * catches up when it is next fetched or when the log is full. If the whole square matrix fits,
 * columns are slots of one block; otherwise each has its own block, which an enclosing
 * CacheMemoryReuse can pass on to later caches of the same thread.
 */
#include "cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace svmkit {

namespace {
// The outermost CacheMemoryReuse alive on this thread; null means that caches free their own
// blocks.
thread_local CacheMemoryReuse *reuse_of_thread = nullptr;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A block of slots from this size on that is new memory (its second page
// is not resident) has its pages made resident POPULATE_STEP at a time
// ahead of the slots handed out: one system call instead of a page fault
// for each page.
const size_t POPULATED_SLOTS_BYTES = 256 << 10;
const size_t POPULATE_STEP = 64 << 10;
// Shared by all threads and cleared when the kernel rejects the request. Relaxed order is enough,
// as a stale read costs no more than another failed call.
std::atomic<bool> populate_works{true};

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Where populating [begin, end) starts, page-aligned, or null when the
// memory is resident already (or cannot be told).
char *fresh_pages(char *begin, char *end) {
    size_t page = page_size();
    uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    char *probe = reinterpret_cast<char *>(first + page);  // the first page may hold malloc's header
    if (probe + page > end) return nullptr;
    unsigned char resident = 1;
    if (mincore(probe, page, &resident) != 0 || (resident & 1)) return nullptr;
    return reinterpret_cast<char *>(first);
}
}  // namespace

CacheMemoryReuse::CacheMemoryReuse() : outermost(reuse_of_thread == nullptr) {
    if (outermost) reuse_of_thread = this;
}

CacheMemoryReuse::~CacheMemoryReuse() {
    if (!outermost) return;
    trim(0);
    reuse_of_thread = nullptr;
}

CacheMemoryReuse *CacheMemoryReuse::current() { return reuse_of_thread; }

// Rounds lengths to few distinct sizes so that blocks of one cache fit the columns of another. For
// 1000 the step doubles to 16 and the capacity is 1008, shared by lengths 993 to 1008; the step
// stays within 1/32 of the length.
int CacheMemoryReuse::block_capacity(int len) {
    if (len < 64) return len;
    long step = 1;
    while (len / step >= 64) step *= 2;
    long capacity = (len + step - 1) / step * step;
    return capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
}

long CacheMemoryReuse::kept_elements() const {
    long n = 0;
    for (const Block &b : kept) n += b.capacity;
    return n;
}

// Takes over the blocks and empties the caller's list. The order by capacity is what the binary
// search in take and the smallest-first freeing in trim rely on.
void CacheMemoryReuse::keep(std::vector<Block> &blocks) {
    kept.insert(kept.end(), blocks.begin(), blocks.end());
    blocks.clear();
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Block &a, const Block &b) { return a.capacity < b.capacity; });
}

// Frees the smallest blocks first until at most this many floats are kept; zero or a negative
// number frees them all.
void CacheMemoryReuse::trim(long elements) {
    long total = kept_elements();
    size_t freed = 0;
    while (freed < kept.size() && total > elements) {
        total -= kept[freed].capacity;
        free(kept[freed++].data);
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(freed));
}

float *CacheMemoryReuse::take(int capacity) {
    auto fit = std::lower_bound(kept.begin(), kept.end(), capacity,
                                [](const Block &b, int c) { return b.capacity < c; });
    // Only an exact fit is taken, so the capacity the cache charges is the block's real size.
    if (fit != kept.end() && fit->capacity == capacity) {
        float *data = fit->data;
        kept.erase(fit);
        return data;
    }
    // New memory is paid for by freeing at least as much kept memory, if there is that much: with
    // 5000 floats kept, a miss for 1008 trims to 3992 before the malloc.
    trim(kept_elements() - capacity);
    return static_cast<float *>(malloc(sizeof(float) * static_cast<size_t>(capacity)));
}

Cache::Cache(int l_, long budget) : l(l_), standard_blocks(CacheMemoryReuse::current() != nullptr) {
    heads = static_cast<head_t *>(calloc(l > 0 ? static_cast<size_t>(l) : 1, sizeof(head_t)));
    if (heads == nullptr) throw std::bad_alloc();
    // The budget comes in bytes, is counted in floats from here on, and also pays for the table of
    // heads.
    long elements = budget / static_cast<long>(sizeof(float));
    elements -= static_cast<long>(l) * static_cast<long>(sizeof(head_t)) /
                static_cast<long>(sizeof(float));
    // Room for two full columns is the minimum, so fetching one column never evicts the one
    // fetched just before it.
    long two_columns = 2L * capacity_for(l);
    available = elements < two_columns ? two_columns : elements;
    capacity = available;
    lru_sentinel.next = lru_sentinel.prev = &lru_sentinel;
    lru_sentinel.data = nullptr;
    lru_sentinel.len = 0;
    lru_sentinel.capacity = 0;
    lru_sentinel.replayed = 0;
    long full = static_cast<long>(l) * l;
    if (l > 0 && available >= full && full <= WHOLE_MATRIX_ELEMENTS) {
        size_t bytes = sizeof(float) * static_cast<size_t>(full);
        slots = static_cast<float *>(malloc(bytes));
        if (slots != nullptr && bytes >= POPULATED_SLOTS_BYTES && populate_works.load(std::memory_order_relaxed)) {
            char *begin = reinterpret_cast<char *>(slots);
            resident_end = fresh_pages(begin, begin + bytes);
        }
        free_slots = static_cast<float **>(malloc(sizeof(float *) * static_cast<size_t>(l)));
        if (slots == nullptr || free_slots == nullptr) {
            // one column at a time, as for a smaller budget
            free(slots);
            free(free_slots);
            slots = nullptr;
            free_slots = nullptr;
        } else if (standard_blocks) {
            // The kept blocks may use only what the matrix leaves of the budget. Slots have the
            // exact column length, so rounding is switched off as well.
            CacheMemoryReuse::current()->trim(available - full);
            standard_blocks = false;
        }
    }
    if (standard_blocks) CacheMemoryReuse::current()->trim(available);
}

Cache::~Cache() {
    // With slots, the columns' data lie inside the one block and must not be freed singly.
    if (slots == nullptr) {
        CacheMemoryReuse *reuse = standard_blocks ? CacheMemoryReuse::current() : nullptr;
        std::vector<CacheMemoryReuse::Block> blocks;
        for (head_t *h = lru_sentinel.next; h != &lru_sentinel; h = h->next) {
            if (reuse != nullptr)
                blocks.push_back({h->data, h->capacity});
            else
                free(h->data);
        }
        if (reuse != nullptr) reuse->keep(blocks);
    }
    free(slots);
    free(free_slots);
    free(heads);
}

float *Cache::new_slot() {
    float *slot = slots + l * next_slot++;
    if (resident_end != nullptr) {
        // whole pages only: a page that ends past the block is another's
        char *block_end = reinterpret_cast<char *>(slots + static_cast<long>(l) * l);
        char *need = reinterpret_cast<char *>(slot + l);
        if (need > resident_end) {
            size_t page = page_size();
            uintptr_t step_end = (reinterpret_cast<uintptr_t>(need) + POPULATE_STEP - 1) / POPULATE_STEP * POPULATE_STEP;
            uintptr_t last_page = reinterpret_cast<uintptr_t>(block_end) / page * page;
            char *end = reinterpret_cast<char *>(std::min(step_end, last_page));
            if (end > resident_end) {
                // EINVAL stops later caches from trying. After any failure the pages are still
                // made by ordinary faults, so resident_end moves on regardless.
                if (madvise(resident_end, static_cast<size_t>(end - resident_end), MADV_POPULATE_WRITE) != 0 &&
                    errno == EINVAL)
                    populate_works.store(false, std::memory_order_relaxed);
                resident_end = end;
            }
        }
    }
    return slot;
}

int Cache::capacity_for(int len) const {
    return standard_blocks ? CacheMemoryReuse::block_capacity(len) : len;
}

void Cache::lru_delete(head_t *h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

// Inserts before the sentinel, the recent end; the sentinel's next is therefore the first column
// to evict.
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
    available += h->capacity;
    h->data = nullptr;
    h->len = 0;
    h->capacity = 0;
}

// Applies the logged swaps this column has not seen, and returns false if it cannot. For the swap
// (2, 7), a column of length 8 exchanges two entries and one of length 2 is untouched, but one of
// length 5 would need entry 7, which it does not hold.
bool Cache::replay(head_t *h) {
    size_t n = swaps.size();
    for (size_t k = static_cast<size_t>(h->replayed); k < n; k++) {
        int i = swaps[k].first, j = swaps[k].second;
        if (h->len > j)
            std::swap(h->data[i], h->data[j]);
        else if (h->len > i)
            return false;
    }
    h->replayed = static_cast<int>(n);
    return true;
}

void Cache::replay_all() {
    for (head_t *h = lru_sentinel.next; h != &lru_sentinel;) {
        head_t *next = h->next;
        if (!replay(h)) {
            lru_delete(h);
            evict(h);
        }
        // The log is about to be cleared, so each column's place in it restarts at 0.
        h->replayed = 0;
        h = next;
    }
    swaps.clear();
}

// Returns how many of the requested entries were held already: a column of 300 asked for 500
// returns 300 and now counts as 500 long, so the caller must fill the rest. Asked for 200, it
// returns 200 and keeps its length.
int Cache::get_data(int index, float **data, int len) {
    head_t *h = &heads[index];
    if (h->len > 0) {
        // Out of the list, the column cannot be chosen by the eviction loop below.
        lru_delete(h);
        if (!replay(h)) evict(h);
    }
    // An empty column will be filled in the current order, so earlier swaps must not be applied to
    // it.
    if (h->len == 0) h->replayed = static_cast<int>(swaps.size());
    if (len > h->len) {
        if (len > h->capacity) {
            int capacity = capacity_for(len);
            // Growth alone is charged, as the column's present capacity is already paid for.
            long more = static_cast<long>(capacity) - h->capacity;
            while (available < more) {
                head_t *old = lru_sentinel.next;
                lru_delete(old);
                evict(old);
            }
            size_t bytes = sizeof(float) * static_cast<size_t>(capacity);
            CacheMemoryReuse *reuse = standard_blocks ? CacheMemoryReuse::current() : nullptr;
            float *block;
            if (slots != nullptr) {
                // a slot holds the full column: it never moves
                block = h->data != nullptr ? h->data
                        : nr_free_slots > 0 ? free_slots[--nr_free_slots]
                                            : new_slot();
            } else if (reuse != nullptr && h->data == nullptr) {
                block = reuse->take(capacity);
            } else {
                // realloc preserves the entries already held, and acts as malloc when there is no
                // block yet.
                block = static_cast<float *>(realloc(h->data, bytes));
            }
            if (block == nullptr) {
                // The column keeps what it held.
                if (h->len > 0) lru_insert(h);
                throw std::bad_alloc();
            }
            h->data = block;
            available -= more;
            h->capacity = capacity;
        }
        std::swap(h->len, len);
    }
    lru_insert(h);
    *data = h->data;
    return len;
}

// Answers what a fetch would find without replaying swaps or changing the order of use.
int Cache::held(int index) const {
    const head_t &h = heads[index];
    // A swap the column has not seen drops it when it holds the earlier
    // position but not the later (see replay).
    for (size_t k = static_cast<size_t>(h.replayed); h.len > 0 && k < swaps.size(); k++)
        if (h.len > swaps[k].first && h.len <= swaps[k].second) return 0;
    return h.len;
}

// Exchanges the two columns at once, whereas their positions inside every column are exchanged
// later through the log. Both columns become the most recently used.
void Cache::swap_index(int i, int j) {
    if (i == j) return;
    if (heads[i].len > 0) lru_delete(&heads[i]);
    if (heads[j].len > 0) lru_delete(&heads[j]);
    std::swap(heads[i].data, heads[j].data);
    std::swap(heads[i].len, heads[j].len);
    std::swap(heads[i].capacity, heads[j].capacity);
    std::swap(heads[i].replayed, heads[j].replayed);
    if (heads[i].len > 0) lru_insert(&heads[i]);
    if (heads[j].len > 0) lru_insert(&heads[j]);
    // The smaller position goes first, as replay and held expect.
    swaps.emplace_back(std::min(i, j), std::max(i, j));
    // Bounds the log at l entries by bringing every column up to date.
    if (swaps.size() >= static_cast<size_t>(l)) replay_all();
}

}  // namespace svmkit
