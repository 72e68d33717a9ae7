#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;

namespace SignalTest
{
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

	namespace
	{
		/// An object that owns a signal, as a window owns its button's "clicked" signal.
		struct Owner
		{
			Signal<int> changed;
		};
	}

	TEST(Signal, SlotDestroyingTheSignalsOwnerEndsTheEmission)
	{
		// The emission must not read the destroyed signal to decide on the later slots (AddressSanitizer
		// reports such a read): a receiver slot and a free slot follow, and neither may run.
		auto* owner = new Owner;
		Receiver later;
		int freeCalls = 0, destroyingCalls = 0;
		owner->changed.connect(nullptr, [&](int) {
			++destroyingCalls;
			delete owner;
			owner = nullptr;
		});
		owner->changed.connect(&later, &Receiver::onValue);
		owner->changed.connect(nullptr, [&](int) { ++freeCalls; });
		owner->changed.emitSignal(1);
		EXPECT_EQ(owner, nullptr);
		EXPECT_EQ(destroyingCalls, 1);
		EXPECT_TRUE(later.got.empty());
		EXPECT_EQ(freeCalls, 0);
		// The receiver outlives the signal: ending its connections now must be harmless too.
		later.disconnectAll();
	}

	TEST(Signal, ReceiverSlotDestroyingItsOwnerAndTheSignalEndsTheEmission)
	{
		// A window closing itself from its button: the receiver owns the signal that calls it.
		struct Window : SignalReceiver
		{
			Owner button;
			int* closed = nullptr;
			void onClicked(int)
			{
				++*closed;
				delete this;
			}
		};
		int closed = 0;
		auto* window = new Window;
		window->closed = &closed;
		Receiver other;
		Owner& button = window->button;
		button.changed.connect(window, &Window::onClicked);
		button.changed.connect(&other, &Receiver::onValue);
		button.changed.emitSignal(7);
		EXPECT_EQ(closed, 1);
		EXPECT_TRUE(other.got.empty());
	}

	TEST(Signal, OwnerDestroyedInASlotWhileAnotherThreadDisconnects)
	{
		// The emitting thread destroys the owner inside a slot while another thread ends connections of
		// the same signal; neither may touch the destroyed signal or call a slot after its disconnect
		// returned. Repeated, so that the two threads meet at different points.
		for (int round = 0; round < 200; ++round)
		{
			auto* owner = new Owner;
			std::vector<std::unique_ptr<ThreadedReceiver>> receivers;
			std::vector<std::shared_ptr<SignalConnection>> connections;
			std::atomic<int> callsAfterDisconnect{0};
			std::atomic<bool> start{false};
			std::vector<std::atomic<bool>> disconnected(8);
			for (size_t i = 0; i < 8; ++i)
			{
				receivers.push_back(std::make_unique<ThreadedReceiver>());
				connections.push_back(owner->changed.connect(receivers.back().get(), [&, i](int) {
					if (disconnected[i])
						++callsAfterDisconnect;
					if (i == 3)
					{
						delete owner;
						owner = nullptr;
					}
				}));
			}
			std::thread other([&] {
				waitFor(start, std::chrono::seconds(10));
				for (size_t i = 0; i < 8; i += 2)
				{
					connections[i]->disconnect();
					disconnected[i] = true;
				}
			});
			start = true;
			owner->changed.emitSignal(round);
			other.join();
			EXPECT_EQ(owner, nullptr);
			EXPECT_EQ(callsAfterDisconnect, 0);
			for (auto& c : connections)
				EXPECT_FALSE(c->isConnected());
		}
	}
}
