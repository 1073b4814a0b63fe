/*
 * Exercises the sample buffers that quorvel::fifo_window_buffer keeps between calls, one for each
 * id. A call appends its samples, trims the buffer to the window and returns what is left, so the
 * tests check a sequence of calls rather than single results. The buffers are shared by the whole
 * process, which is why the fixture clears them before each test and why the last test calls from
 * several threads at once.
 */
#include "velmira.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<double>;

// Clearing first lets tests reuse ids such as "a" without seeing samples of an earlier test.
class Fifo : public ::testing::Test {
  protected:
    void SetUp() override { quorvel::reset_all_fifos(); }
};

TEST_F(Fifo, TrimsAfterAppending) {
    EXPECT_EQ(quorvel::fifo_window_buffer({1, 2}, 3, "a"), (Samples{1, 2}));
    // The stored 1, 2 become 1, 2, 3, 4, and the window of 3 drops the oldest.
    EXPECT_EQ(quorvel::fifo_window_buffer({3, 4}, 3, "a"), (Samples{2, 3, 4}));
    EXPECT_EQ(quorvel::fifo_window_buffer({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, "b"),
              (Samples{7, 8, 9, 10}));
}

TEST_F(Fifo, WindowZeroKeepsEverything) {
    EXPECT_EQ(quorvel::fifo_window_buffer({1, 2}, 0, "a"), (Samples{1, 2}));
    EXPECT_EQ(quorvel::fifo_window_buffer({3}, 0, "a"), (Samples{1, 2, 3}));
    // A window larger than the buffer adds no padding.
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 100, "a"), (Samples{1, 2, 3}));
}

TEST_F(Fifo, SmallerWindowShrinksTheStoredBufferForGood) {
    quorvel::fifo_window_buffer({1, 2, 3}, 0, "a");
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 1, "a"), (Samples{3}));
    // The samples cut by the window of 1 are gone from the store, so widening it again cannot
    // bring them back.
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 5, "a"), (Samples{3}));
}

TEST_F(Fifo, IdsAreComparedByteForByte) {
    quorvel::fifo_window_buffer({1}, 0, "A");
    quorvel::fifo_window_buffer({2}, 0, "a");
    quorvel::fifo_window_buffer({3}, 0, "");
    quorvel::fifo_window_buffer({4}, 0, " ");
    // No new samples and window 0 read a buffer without changing it.
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, "A"), (Samples{1}));
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, "a"), (Samples{2}));
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, ""), (Samples{3}));
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, " "), (Samples{4}));
}

TEST_F(Fifo, ResetForgetsOneOrAllBuffers) {
    quorvel::fifo_window_buffer({1}, 0, "a");
    quorvel::fifo_window_buffer({2}, 0, "b");
    // Resetting an id that has no buffer must do nothing, not fail.
    quorvel::reset_fifo("never used");
    quorvel::reset_fifo("a");
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, "a"), Samples{});
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, "b"), (Samples{2}));
    quorvel::reset_all_fifos();
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, "b"), Samples{});
}

TEST_F(Fifo, ReturnsAnIndependentCopy) {
    const Samples first = quorvel::fifo_window_buffer({1, 2}, 2, "a");
    quorvel::fifo_window_buffer({3}, 2, "a");
    // The stored buffer is 2, 3 by now; the earlier result must not follow it.
    EXPECT_EQ(first, (Samples{1, 2}));
}

// Each thread feeds chunks of its own tag; every window must be a run of whole
// chunks in arrival order, and the last window must hold the newest samples.
TEST_F(Fifo, ConcurrentCallsAreAtomic) {
    constexpr std::size_t threads = 4;
    constexpr int chunks_per_thread = 2000;
    constexpr std::size_t chunk_size = 3;
    // A whole number of chunks, so that trimming cuts between chunks and not inside one.
    constexpr std::size_t window = 3 * chunk_size;
    // Sized before the threads start: each thread appends to its own element, so the outer vector
    // needs no lock.
    std::vector<std::vector<Samples>> seen(threads);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([t, &seen] {
            for (int c = 0; c < chunks_per_thread; ++c) {
                // Chunk samples encode (thread, chunk, position).
                Samples chunk;
                for (std::size_t i = 0; i < chunk_size; ++i) {
                    // Thread 2, chunk 5, position 1 gives 2000051. The chunk part stays below
                    // 20000, so dividing by 1e6 and truncating gives the thread back.
                    chunk.push_back(static_cast<double>(t) * 1e6 + c * 10 + static_cast<double>(i));
                }
                seen[t].push_back(quorvel::fifo_window_buffer(chunk, window, "shared"));
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    for (std::size_t t = 0; t < threads; ++t) {
        for (const Samples &w : seen[t]) {
            // The first calls may return one or two chunks, before the window is full.
            ASSERT_EQ(w.size() % chunk_size, 0u);
            ASSERT_LE(w.size(), window);
            for (std::size_t start = 0; start < w.size(); start += chunk_size) {
                for (std::size_t i = 0; i < chunk_size; ++i) {
                    ASSERT_EQ(w[start + i], w[start] + static_cast<double>(i))
                        << "chunks interleaved";
                }
            }
            // The caller's own chunk is the newest one in its result.
            ASSERT_EQ(static_cast<std::size_t>(w.back() / 1e6), t);
        }
    }
    // Window 0 trims nothing, so this is the size the last worker call left in the store.
    EXPECT_EQ(quorvel::fifo_window_buffer({}, 0, "shared").size(), window);
}

} // namespace
