// CSortedArray keeps its elements contiguous so that a lookup is a binary search and an
// insertion one block move; CPtrVector is the plain growable list beside it.
#include "vireo/core/array.h"

#include <algorithm>
#include <cstring>
#include <new>

CSortedArray::CSortedArray(int initialSlots, int growStep) : grow_(growStep) {
    SetClass("CSortedArray");
    Resize(initialSlots > 0 ? initialSlots : 0);
}

CSortedArray::~CSortedArray() = default;

void CSortedArray::Dump() {
    CBase::Dump();
    DumpField("Alloc", allocated_);
    DumpField("Used", numUsed_);
}

int CSortedArray::Compare(const void* element, const void* key) const {
    return std::strcmp(static_cast<const char*>(element), static_cast<const char*>(key));
}

int CSortedArray::Search(const void* key, int& pos) const {
    int lo = 0;
    int hi = numUsed_ - 1;
    int old = -1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        // The range shrinks at every step, so this only fires if that reasoning is broken.
        if (mid == old) LogError("old == current");
        old = mid;
        const int c = Compare(array_[mid], key);
        if (c == 0) {
            pos = mid;
            return 0;
        }
        if (c > 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    pos = hi + 1;
    return 1;
}

int CSortedArray::Insert(void* value) {
    int pos;
    if (Search(value, pos) == 0) {
        LogWarning("Valore duplicato %p", value);
        return 1;
    }
    LogDebug("Insert pos %d valore %p", pos, value);
    // The step sets the growth of small arrays; large ones grow by half so that a long run of
    // insertions costs amortised constant time for the copies.
    const int step = std::max(grow_ > 0 ? grow_ : 1, allocated_ / 2);
    if (numUsed_ == allocated_ && Resize(allocated_ + step) != 0) {
        LogError("Insert: out of memory at %d elements", numUsed_);
        return 1;
    }
    std::memmove(&array_[pos + 1], &array_[pos], sizeof(void*) * (numUsed_ - pos));
    array_[pos] = value;
    ++numUsed_;
    return 0;
}

void* CSortedArray::Find(const void* key) const {
    int pos;
    return Search(key, pos) == 0 ? array_[pos] : nullptr;
}

void* CSortedArray::FindFrom(const void* key) const {
    int pos;
    Search(key, pos);
    return pos < numUsed_ ? array_[pos] : nullptr;
}

int CSortedArray::Delete(const void* key) {
    int pos;
    if (Search(key, pos) != 0) return 1;
    return DeleteAt(pos);
}

int CSortedArray::DeleteAt(int pos) {
    VASSERT(pos >= 0 && pos < numUsed_);
    LogDebug("Delete memory pos %d num %d", pos, numUsed_);
    std::memmove(&array_[pos], &array_[pos + 1], sizeof(void*) * (numUsed_ - pos - 1));
    --numUsed_;
    return 0;
}

int CSortedArray::Assign(void* const* values, int count) {
    VASSERT(count >= 0);
    if (count > allocated_ && Resize(count) != 0) return 1;
    if (count > 0) std::memcpy(array_.get(), values, sizeof(void*) * count);
    numUsed_ = count;
    return 0;
}

void CSortedArray::Swap(CSortedArray& other) {
    std::swap(numUsed_, other.numUsed_);
    std::swap(allocated_, other.allocated_);
    std::swap(array_, other.array_);
}

void* CSortedArray::At(int i) const {
    VASSERT(i >= 0 && i < numUsed_);
    return array_[i];
}

int CSortedArray::SetGrow(int step) {
    const int previous = grow_;
    grow_ = step;
    return previous;
}

int CSortedArray::Resize(int size) {
    VASSERT(size >= 0);
    VASSERT(size >= numUsed_);
    // Never a null array, so the block moves always have a valid base.
    std::unique_ptr<void*[]> newArray(new (std::nothrow) void*[size > 0 ? size : 1]);
    if (!newArray) return 1;
    if (numUsed_ > 0) std::memcpy(newArray.get(), array_.get(), sizeof(void*) * numUsed_);
    array_ = std::move(newArray);
    allocated_ = size;
    return 0;
}

size_t CPtrVector::Add(void* pointer) {
    if (items_.size() == items_.capacity()) items_.reserve(items_.size() + grow_);
    items_.push_back(pointer);
    return items_.size() - 1;
}

void* CPtrVector::At(size_t index) const {
    VASSERT(index < items_.size());
    return items_[index];
}
