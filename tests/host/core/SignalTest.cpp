#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <string>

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
