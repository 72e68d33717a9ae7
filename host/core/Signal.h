#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
	class SignalConnection
	{
	public:
		SignalConnection(std::weak_ptr<detail::SignalStateBase> signal, const SignalReceiver* receiver)
			: m_signal(std::move(signal))
			, m_receiver(receiver)
		{
		}

		void disconnect()
		{
			m_connected = false;
			if (auto s = m_signal.lock())
				s->remove(this);
		}

		bool isConnected() const { return m_connected && !m_signal.expired(); }
		const SignalReceiver* receiver() const { return m_receiver; }

	private:
		std::weak_ptr<detail::SignalStateBase> m_signal;
		const SignalReceiver* m_receiver;
		bool m_connected = true;
	};

	/// Base of every object that connects to signals: all its connections end when it is destroyed.
	class SignalReceiver
	{
	public:
		SignalReceiver() = default;
		SignalReceiver(const SignalReceiver&) {}
		SignalReceiver& operator=(const SignalReceiver&) { return *this; }
		virtual ~SignalReceiver() { disconnectAll(); }

		void disconnectAll()
		{
			std::vector<std::shared_ptr<SignalConnection>> connections;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				connections.swap(m_connections);
			}
			for (auto& c : connections)
				c->disconnect();
		}

		/// Used by signals to remember a connection of this receiver.
		void addConnection(const std::shared_ptr<SignalConnection>& c)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
											   [](const auto& x) { return !x->isConnected(); }),
								m_connections.end());
			m_connections.push_back(c);
		}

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
	/// emission, a slot disconnected meanwhile is not called any more.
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

		void emitSignal(Args... args) const
		{
			if (isBlocked(nullptr))
				return;
			for (auto& e : snapshot())
			{
				if (!e->connection->isConnected())
					continue;
				if (isBlockedFor(e->connection->receiver()))
					continue;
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

		bool isBlocked(const SignalReceiver* receiver = nullptr) const override
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			return m_state->blocked.count(receiver) > 0;
		}

	private:
		struct Entry
		{
			Slot slot;
			std::shared_ptr<SignalConnection> connection;
		};

		struct State : detail::SignalStateBase
		{
			mutable std::mutex mutex;
			std::vector<std::shared_ptr<Entry>> entries;
			std::map<const SignalReceiver*, int> blocked;

			void remove(const void* connection) override
			{
				std::lock_guard<std::mutex> lock(mutex);
				entries.erase(std::remove_if(entries.begin(), entries.end(),
											 [&](const auto& e) { return e->connection.get() == connection; }),
							  entries.end());
			}
		};

		std::vector<std::shared_ptr<Entry>> snapshot() const
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			return m_state->entries;
		}

		bool isBlockedFor(const SignalReceiver* receiver) const
		{
			if (!receiver)
				return false;
			return isBlocked(receiver);
		}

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
