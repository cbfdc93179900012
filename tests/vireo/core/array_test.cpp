/*
 * Exercises a sorted array of untyped pointers and a growing pointer vector. Search returns 0 for
 * a match and 1 otherwise, and either way sets the position that holds the key or would take it.
 * The array hands back the very addresses it was given, so the elements must live as long as they
 * are looked at through it. A subclass sets the order through Compare; a plain CSortedArray orders
 * its elements as C strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "vireo/core/array.h"

namespace {

// Elements are ints compared by value; the key is an int too.
class IntArray : public CSortedArray {
public:
    IntArray() : CSortedArray(2, 2) {}
    // The sign is that of the element against the key, so swapping the arguments would reverse the
    // order. Comparing instead of subtracting cannot overflow for ints that are far apart.
    int Compare(const void* element, const void* key) const override {
        const int a = *static_cast<const int*>(element), b = *static_cast<const int*>(key);
        return a < b ? -1 : a > b ? 1 : 0;
    }
};

// Only for arrays whose elements are C strings, because each pointer is read as text.
std::vector<std::string> Texts(const CSortedArray& a) {
    std::vector<std::string> out;
    for (int i = 0; i < a.GetNumUsed(); ++i)
        out.emplace_back(static_cast<const char*>(a.At(i)));
    return out;
}

TEST(SortedArray, SearchGivesTheInsertionPositionOrTheMatch) {
    struct Case {
        std::vector<int> elements;
        int key;
        int found;
        int pos;
    };
    const Case cases[] = {
        {{}, 5, 1, 0},                // empty
        {{10, 20, 30}, 5, 1, 0},      // before the first
        {{10, 20, 30}, 25, 1, 2},     // between
        {{10, 20, 30}, 35, 1, 3},     // after the last
        {{10, 20, 30}, 10, 0, 0},     // equal to the first
        {{10, 20, 30}, 30, 0, 2},     // equal to the last
        {{10, 20, 30, 40}, 20, 0, 1}, // even count
        {{10}, 10, 0, 0},
    };
    for (const Case& c : cases) {
        IntArray a;
        // The array is given addresses inside this vector, so the vector must not be resized
        // afterwards: that could move the ints.
        std::vector<int> storage = c.elements;
        for (int& e : storage)
            ASSERT_EQ(a.Insert(&e), 0);
        int pos = -1;
        EXPECT_EQ(a.Search(&c.key, pos), c.found) << "key " << c.key;
        EXPECT_EQ(pos, c.pos) << "key " << c.key;
    }
}

TEST(SortedArray, KeepsTextsInOrderAndGrowsByItsStep) {
    LogCapture cap(kLevelDebug);
    CSortedArray a(1, 3);
    EXPECT_STREQ(a.GetClass(), "CSortedArray");
    char delta[] = "delta", alpha[] = "alpha", charlie[] = "charlie", bravo[] = "bravo";
    for (char* s : {delta, alpha, charlie, bravo})
        EXPECT_EQ(a.Insert(s), 0);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(a.GetAllocated(), 4); // 1, then one step of 3
    EXPECT_EQ(a.SetGrow(10), 3);

    // Each of the four inserts logs one message at debug level. The second is alpha, which goes in
    // front of delta and so reports position 0.
    const std::vector<std::string> messages = cap.Messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_NE(messages[1].find("CSortedArray: Insert pos 0 valore 0x"), std::string::npos)
        << messages[1];
}

TEST(SortedArray, DuplicateIsRefusedAndLeavesTheArrayAlone) {
    LogCapture cap(kLevelWarning);
    CSortedArray a(4, 4);
    char one[] = "same", two[] = "same";
    ASSERT_EQ(a.Insert(one), 0);
    EXPECT_EQ(a.Insert(two), 1);
    EXPECT_EQ(a.GetNumUsed(), 1);
    // The texts are equal but the addresses differ, so this shows that the first pointer stayed in
    // place.
    EXPECT_EQ(a.At(0), one);
    const std::vector<std::string> messages = cap.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("CSortedArray: Valore duplicato 0x"), std::string::npos);
}

TEST(SortedArray, FindAndFindFrom) {
    CSortedArray a(4, 4);
    char b[] = "b", d[] = "d", f[] = "f";
    for (char* s : {b, d, f})
        a.Insert(s);
    EXPECT_EQ(a.Find("d"), d);
    EXPECT_EQ(a.Find("c"), nullptr);
    // FindFrom gives the first element that is not less than the key: c lies between b and d and
    // gives d, while g lies past the end and gives null.
    EXPECT_EQ(a.FindFrom("d"), d);
    EXPECT_EQ(a.FindFrom("c"), d);
    EXPECT_EQ(a.FindFrom("a"), b);
    EXPECT_EQ(a.FindFrom("g"), nullptr);
}

TEST(SortedArray, DeleteShiftsTheRestDown) {
    LogCapture cap(kLevelDebug);
    CSortedArray a(4, 4);
    char b[] = "b", d[] = "d", f[] = "f";
    for (char* s : {b, d, f})
        a.Insert(s);
    // Drops what the inserts logged, so that only the deletions are compared below.
    cap.Take();
    EXPECT_EQ(a.Delete("c"), 1);
    EXPECT_EQ(a.Delete("d"), 0);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"b", "f"}));
    EXPECT_EQ(a.DeleteAt(1), 0);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"b"}));
    // The number logged is the count before the removal: 3 for d, then 2 for f. Deleting the
    // missing c logs nothing.
    EXPECT_EQ(cap.Messages(),
              (std::vector<std::string>{"TEST :CSortedArray: Delete memory pos 1 num 3",
                                        "TEST :CSortedArray: Delete memory pos 1 num 2"}));
    a.RemoveAll();
    EXPECT_EQ(a.GetNumUsed(), 0);
    EXPECT_EQ(a.Find("b"), nullptr);
}

TEST(SortedArray, ResizeKeepsTheElements) {
    CSortedArray a(2, 1);
    char x[] = "x", y[] = "y";
    a.Insert(y);
    a.Insert(x);
    EXPECT_EQ(a.Resize(100), 0);
    EXPECT_EQ(a.GetAllocated(), 100);
    // Shrinking to exactly the number of elements in use is allowed; a smaller size fails the
    // assertion.
    EXPECT_EQ(a.Resize(2), 0);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"x", "y"}));
}

TEST(SortedArrayDeathTest, OutOfRangeIsAProgrammingError) {
    CSortedArray a(2, 1);
    char x[] = "x";
    a.Insert(x);
    EXPECT_DEATH(a.DeleteAt(1), "pos >= 0 && pos < numUsed_");
    EXPECT_DEATH(a.Resize(0), "size >= numUsed_");
}

TEST(PtrVector, AddReturnsTheIndex) {
    CPtrVector v(2);
    int values[7];
    // Seven elements go past the 2 given to the constructor, and the index still counts up from 0
    // in the order of adding.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(v.Add(&values[i]), i);
    EXPECT_EQ(v.GetCount(), 7u);
    EXPECT_EQ(v.At(6), &values[6]);
}

TEST(PtrVectorDeathTest, AtBeyondTheCountIsAProgrammingError) {
    CPtrVector v;
    int value;
    v.Add(&value);
    // The parentheses are escaped because the expected text is matched as a regular expression.
    EXPECT_DEATH(v.At(1), "index < items_.size\\(\\)");
}

} // namespace
