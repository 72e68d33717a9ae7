#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;

namespace
{
	struct Receiver : SignalReceiver
	{
		std::vector<int> got;
		void onValue(int v) { got.push_back(v); }
	};
}

TEST(Signal, SlotsRunInConnectionOrderAndDuplicatesAreAdditive)
{
	Signal<int> s;
	std::string order;
	s.connect(nullptr, [&](int) { order += "a"; });
	s.connect(nullptr, [&](int) { order += "b"; });
	s.connect(nullptr, [&](int) { order += "a"; });
	s.emitSignal(1);
	EXPECT_EQ(order, "aba");
}

TEST(Signal, BlockingForAllAndForOneReceiver)
{
	Signal<int> s;
	Receiver r1, r2;
	s.connect(&r1, &Receiver::onValue);
	s.connect(&r2, &Receiver::onValue);
	{
		SignalBlocker all(s);
		s.emitSignal(1);
	}
	{
		SignalBlocker one(s, &r1);
		s.emitSignal(2);
	}
	s.emitSignal(3);
	EXPECT_EQ(r1.got, (std::vector<int>{3}));
	EXPECT_EQ(r2.got, (std::vector<int>{2, 3}));
}

TEST(Signal, DestroyedReceiverIsDisconnected)
{
	Signal<int> s;
	{
		Receiver r;
		s.connect(&r, &Receiver::onValue);
		EXPECT_TRUE(s.isConnected(&r));
		EXPECT_EQ(s.numConnections(), 1u);
	}
	EXPECT_EQ(s.numConnections(), 0u);
	s.emitSignal(1);	// must not reach the destroyed receiver (ASan would report it)
}

TEST(Signal, ReceiverOutlivingSignalIsSafe)
{
	Receiver r;
	{
		Signal<int> s;
		s.connect(&r, &Receiver::onValue);
	}
	r.disconnectAll();
	SUCCEED();
}

TEST(Signal, ConnectAndDisconnectDuringEmission)
{
	Signal<> s;
	int late = 0, victim = 0;
	std::shared_ptr<SignalConnection> victimConnection;
	s.connect(nullptr, [&] {
		s.connect(nullptr, [&] { ++late; });
		victimConnection->disconnect();
	});
	victimConnection = s.connect(nullptr, [&] { ++victim; });
	s.emitSignal();
	EXPECT_EQ(late, 0) << "a slot connected during an emission runs from the next emission on";
	EXPECT_EQ(victim, 0) << "a slot disconnected during an emission is not called any more";
	s.emitSignal();
	EXPECT_EQ(late, 1);
}

TEST(Signal, CopiedSignalStartsWithoutConnections)
{
	Signal<int> a;
	int n = 0;
	a.connect(nullptr, [&](int) { ++n; });
	Signal<int> b(a);
	b.emitSignal(1);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(b.numConnections(), 0u);
}

TEST(Signal, ReceiverDestroyedByAnEarlierSlotIsNotCalled)
{
	Signal<int> s;
	auto* victim = new Receiver;
	s.connect(nullptr, [&](int) {
		delete victim;
		victim = nullptr;
	});
	s.connect(victim, &Receiver::onValue);	// AddressSanitizer would report a call on the deleted receiver
	s.emitSignal(1);
	EXPECT_EQ(victim, nullptr);
	EXPECT_EQ(s.numConnections(), 1u);
}

namespace
{
	/// A receiver whose destructor ends its connections before its own members go, as every receiver
	/// must that is called from other threads.
	struct ThreadedReceiver : SignalReceiver
	{
		~ThreadedReceiver() override { disconnectAll(); }
	};

	/// Waits up to the time limit for the flag; true when it was set.
	bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit)
	{
		const auto end = std::chrono::steady_clock::now() + limit;
		while (!flag.load())
		{
			if (std::chrono::steady_clock::now() > end)
				return false;
			std::this_thread::yield();
		}
		return true;
	}
}

TEST(Signal, DestroyingAReceiverWaitsForItsSlotRunningOnAnotherThread)
{
	Signal<int> s;
	std::atomic<bool> entered{false}, destructorReturned{false}, calledAfterDestruction{false};
	auto* r = new ThreadedReceiver;
	s.connect(r, [&](int) {
		entered = true;
		// The destructor must not return while this call runs: give it time to show that it does.
		if (waitFor(destructorReturned, std::chrono::milliseconds(100)))
			calledAfterDestruction = true;
	});
	std::thread emitter([&] { s.emitSignal(1); });
	ASSERT_TRUE(waitFor(entered, std::chrono::seconds(10)));
	delete r;
	destructorReturned = true;
	emitter.join();
	EXPECT_FALSE(calledAfterDestruction) << "the receiver's destructor returned while its slot was still running";
}

TEST(Signal, SlotOfAReceiverDestroyedOnAnotherThreadDuringAnEmissionIsSkipped)
{
	Signal<int> s;
	std::atomic<bool> firstEntered{false}, destroyed{false};
	std::atomic<int> lateCalls{0};
	s.connect(nullptr, [&](int) {
		firstEntered = true;
		waitFor(destroyed, std::chrono::seconds(10));
	});
	auto* r = new ThreadedReceiver;
	s.connect(r, [&](int) { ++lateCalls; });
	std::thread emitter([&] { s.emitSignal(1); });
	ASSERT_TRUE(waitFor(firstEntered, std::chrono::seconds(10)));
	delete r;	// the emission already holds the connection in its snapshot
	destroyed = true;
	emitter.join();
	EXPECT_EQ(lateCalls, 0);
}

TEST(Signal, EmissionsWhileAnotherThreadConnectsDisconnectsAndDestroysReceivers)
{
	// Each receiver's slot checks a state kept outside the receiver: 1 alive, 2 destructor returned.
	constexpr int receivers = 300;
	std::vector<std::atomic<int>> state(receivers);
	std::atomic<int> violations{0}, calls{0};
	std::atomic<bool> done{false};
	Signal<int> s;
	std::thread emitter([&] {
		while (!done)
			s.emitSignal(0);
	});
	for (int i = 0; i < receivers; ++i)
	{
		state[size_t(i)] = 1;
		auto* r = new ThreadedReceiver;
		auto c = s.connect(r, [&state, &violations, &calls, i](int) {
			++calls;
			if (state[size_t(i)] == 2)
				++violations;
		});
		std::this_thread::yield();
		if (i % 3 == 0)
			c->disconnect();
		else if (i % 3 == 1)
			s.disconnect(r);
		delete r;
		state[size_t(i)] = 2;
	}
	done = true;
	emitter.join();
	EXPECT_EQ(violations, 0);
	EXPECT_EQ(s.numConnections(), 0u);
}
