// CSortedArray: pointers kept in ascending order of Compare, found by binary search; the base
// of the record lists. CPtrVector: a growable list of pointers. Neither owns its elements.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "vireo/core/base.h"

class CSortedArray : public virtual CBase {
public:
    CSortedArray(int initialSlots, int growStep);
    ~CSortedArray() override;
    void Dump() override;

    // < 0, 0 or > 0 as element sorts before, equal to or after key. The default compares the
    // two as zero-terminated texts.
    virtual int Compare(const void* element, const void* key) const;

    // 0 and the position of an equal element, or 1 and the position where key would go.
    int Search(const void* key, int& pos) const;
    // 0 when stored; 1 when an equal element is already there (the array is unchanged) or
    // there was no memory to grow.
    int Insert(void* value);
    // The equal element, or null.
    void* Find(const void* key) const;
    // The equal element, else the first one after key, else null.
    void* FindFrom(const void* key) const;
    // 1 when no equal element exists.
    int Delete(const void* key);
    int DeleteAt(int pos);

    void* At(int i) const;
    int GetNumUsed() const { return numUsed_; }
    int GetAllocated() const { return allocated_; }
    void RemoveAll() { numUsed_ = 0; }
    // Replaces the elements by count values that are already in ascending order and free of
    // equal pairs (a bulk load sorts once and hands its result over); 1 when out of memory.
    int Assign(void* const* values, int count);
    // Exchanges the elements (not the grow step) with other.
    void Swap(CSortedArray& other);
    // Returns the previous step.
    int SetGrow(int step);
    // Room for size elements (at least the number in use); 1 when out of memory.
    int Resize(int size);

private:
    int grow_;
    int numUsed_ = 0;
    int allocated_ = 0;
    std::unique_ptr<void*[]> array_;
};

class CPtrVector {
public:
    explicit CPtrVector(size_t growStep = 5) : grow_(growStep == 0 ? 1 : growStep) {}

    // Index of the new element.
    size_t Add(void* pointer);
    void* At(size_t index) const;
    size_t GetCount() const { return items_.size(); }

private:
    size_t grow_;
    std::vector<void*> items_;
};
