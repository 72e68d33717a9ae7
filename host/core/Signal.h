#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Ostrelan
{
	class SignalReceiver;

	namespace detail
	{
		/// State shared between a signal and its connections, so that a connection outliving its
		/// signal (or the other way round) never touches freed memory.
		struct SignalStateBase
		{
			virtual ~SignalStateBase() = default;
			virtual void remove(const void* connection) = 0;
		};
	}

	/// One connection of a receiver to a signal. Disconnecting is idempotent.
	///
	/// Threads: an emission calls a slot only between beginCall and endCall, and disconnect waits until
	/// no other thread is inside the slot. So once disconnect (or the receiver's destructor) has returned,
	/// the slot is never called again from any thread; an emission running meanwhile on another thread
	/// either finished its call before or skips it. A disconnect on the thread that is inside the slot
	/// (a slot ending its own connection or destroying a receiver) takes effect at once without waiting.
	/// Two slots on two threads that each disconnect the other's connection would wait for each other: a
	/// slot must not end a connection whose slot may be running on another thread that waits for it.
	class SignalConnection
	{
	public:
		SignalConnection(std::weak_ptr<detail::SignalStateBase> signal, const SignalReceiver* receiver);
		SignalConnection(const SignalConnection&) = delete;
		SignalConnection& operator=(const SignalConnection&) = delete;

		void disconnect();
		bool isConnected() const;
		const SignalReceiver* receiver() const { return m_receiver; }

		/// Used by emissions around a slot call: false (and no call) once disconnected.
		bool beginCall();
		void endCall();

	private:
		std::weak_ptr<detail::SignalStateBase> m_signal;
		const SignalReceiver* const m_receiver;
		mutable std::mutex m_mutex;
		std::condition_variable m_callsEnded;
		bool m_connected = true;
		std::vector<std::thread::id> m_callers;	// one entry per call in progress
	};

	/// Base of every object that connects to signals: all its connections end when it is destroyed.
	/// The base destructor runs after the derived parts are gone: a receiver whose slots may run on
	/// another thread calls disconnectAll() first in its own destructor.
	class SignalReceiver
	{
	public:
		SignalReceiver() = default;
		SignalReceiver(const SignalReceiver&) {}
		SignalReceiver& operator=(const SignalReceiver&) { return *this; }
		virtual ~SignalReceiver();

		void disconnectAll();

		/// Used by signals to remember a connection of this receiver.
		void addConnection(const std::shared_ptr<SignalConnection>& c);

	private:
		std::mutex m_mutex;
		std::vector<std::shared_ptr<SignalConnection>> m_connections;
	};

	/// Blocking interface shared by all signals, so that SignalBlocker works for any argument list.
	class SignalBase
	{
	public:
		virtual ~SignalBase() = default;
		/// Blocks (count > 0) or unblocks emission, either for all receivers (receiver == nullptr) or for one.
		virtual void block(const SignalReceiver* receiver, bool blocked) = 0;
		virtual bool isBlocked(const SignalReceiver* receiver = nullptr) const = 0;
	};

	/// A synchronous signal. Slots run in connection order on the emitting thread; connections made or
	/// ended during an emission do not disturb it: a slot connected meanwhile is first called by the next
	/// emission, a slot disconnected meanwhile (on any thread) is not called any more. Emitting,
	/// connecting and disconnecting may happen on different threads (see SignalConnection).
	template <typename... Args>
	class SignalImpl : public SignalBase
	{
	public:
		using Slot = std::function<void(Args...)>;

		SignalImpl()
			: m_state(std::make_shared<State>())
		{
		}
		// A copied object starts with no connections: receivers connected to the original object.
		SignalImpl(const SignalImpl&)
			: SignalImpl()
		{
		}
		SignalImpl& operator=(const SignalImpl&) { return *this; }
		~SignalImpl() override
		{
			std::vector<std::shared_ptr<Entry>> entries;
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				m_state->destroyed = true;
				entries.swap(m_state->entries);
			}
			for (auto& e : entries)
				e->connection->disconnect();
		}

		/// Connects a slot of a receiver (which may be null for free functions). Duplicates are allowed.
		std::shared_ptr<SignalConnection> connect(SignalReceiver* receiver, Slot slot)
		{
			auto entry = std::make_shared<Entry>();
			entry->slot = std::move(slot);
			entry->connection = std::make_shared<SignalConnection>(std::weak_ptr<detail::SignalStateBase>(m_state), receiver);
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				m_state->entries.push_back(entry);
			}
			if (receiver)
				receiver->addConnection(entry->connection);
			return entry->connection;
		}

		/// Connects a member function of a receiver.
		template <typename R, typename... P>
		std::shared_ptr<SignalConnection> connect(R* receiver, void (R::*fn)(P...))
		{
			return connect(static_cast<SignalReceiver*>(receiver), [receiver, fn](Args... a) { (receiver->*fn)(a...); });
		}

		/// Ends every connection of the receiver to this signal.
		void disconnect(const SignalReceiver* receiver)
		{
			for (auto& e : snapshot())
				if (e->connection->receiver() == receiver)
					e->connection->disconnect();
		}

		void disconnectAll()
		{
			for (auto& e : snapshot())
				e->connection->disconnect();
		}

		bool isConnected(const SignalReceiver* receiver) const
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			return std::any_of(m_state->entries.begin(), m_state->entries.end(),
							   [&](const auto& e) { return e->connection->receiver() == receiver && e->connection->isConnected(); });
		}

		size_t numConnections() const
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			return m_state->entries.size();
		}

		/// A slot may destroy the signal itself (a window closing itself from its button's signal): the
		/// emission then calls no further slot. It holds the state shared with the connections, never the
		/// signal, from the first slot call on.
		void emitSignal(Args... args) const
		{
			const std::shared_ptr<State> state = m_state;
			if (state->isBlocked(nullptr))
				return;
			for (auto& e : state->snapshot())
			{
				if (state->isDestroyed())
					return;
				const SignalReceiver* receiver = e->connection->receiver();
				if (receiver && state->isBlocked(receiver))
					continue;
				if (!e->connection->beginCall())
					continue;	// disconnected, also by an earlier slot of this emission
				CallScope scope(*e->connection);
				e->slot(args...);
			}
		}

		void block(const SignalReceiver* receiver, bool blocked) override
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			int& count = m_state->blocked[receiver];
			count += blocked ? 1 : -1;
			if (count <= 0)
				m_state->blocked.erase(receiver);
		}

		bool isBlocked(const SignalReceiver* receiver = nullptr) const override { return m_state->isBlocked(receiver); }

	private:
		struct Entry
		{
			Slot slot;
			std::shared_ptr<SignalConnection> connection;
		};

		/// Ends a slot call also when the slot throws.
		struct CallScope
		{
			explicit CallScope(SignalConnection& c)
				: connection(c)
			{
			}
			~CallScope() { connection.endCall(); }
			SignalConnection& connection;
		};

		struct State : detail::SignalStateBase
		{
			mutable std::mutex mutex;
			std::vector<std::shared_ptr<Entry>> entries;
			std::map<const SignalReceiver*, int> blocked;
			bool destroyed = false;	// the signal is gone; emissions still running stop

			bool isBlocked(const SignalReceiver* receiver) const
			{
				std::lock_guard<std::mutex> lock(mutex);
				return blocked.count(receiver) > 0;
			}

			bool isDestroyed() const
			{
				std::lock_guard<std::mutex> lock(mutex);
				return destroyed;
			}

			std::vector<std::shared_ptr<Entry>> snapshot() const
			{
				std::lock_guard<std::mutex> lock(mutex);
				return entries;
			}

			void remove(const void* connection) override
			{
				std::lock_guard<std::mutex> lock(mutex);
				entries.erase(std::remove_if(entries.begin(), entries.end(),
											 [&](const auto& e) { return e->connection.get() == connection; }),
							  entries.end());
			}
		};

		std::vector<std::shared_ptr<Entry>> snapshot() const { return m_state->snapshot(); }

		std::shared_ptr<State> m_state;
	};

	template <typename... Args>
	using Signal = SignalImpl<Args...>;

	/// Blocks a signal for the lifetime of the guard, for every receiver or for one.
	class SignalBlocker
	{
	public:
		explicit SignalBlocker(SignalBase& signal, const SignalReceiver* receiver = nullptr)
			: m_signal(&signal)
			, m_receiver(receiver)
		{
			m_signal->block(m_receiver, true);
		}
		~SignalBlocker()
		{
			if (m_signal)
				m_signal->block(m_receiver, false);
		}
		SignalBlocker(const SignalBlocker&) = delete;
		SignalBlocker& operator=(const SignalBlocker&) = delete;
		SignalBlocker(SignalBlocker&& o) noexcept
			: m_signal(o.m_signal)
			, m_receiver(o.m_receiver)
		{
			o.m_signal = nullptr;
		}

	private:
		SignalBase* m_signal;
		const SignalReceiver* m_receiver;
	};
}
