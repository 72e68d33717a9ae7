/*
 * Makes ending a connection wait for slot calls in progress. beginCall and endCall bracket a call
 * and keep the calling thread in m_callers; disconnect clears m_connected, then waits until only
 * its own thread is listed. A receiver ends its remaining connections this way when destroyed.
 */
#include "host/core/Signal.h"

namespace Ostrelan
{
	SignalConnection::SignalConnection(std::weak_ptr<detail::SignalStateBase> signal, const SignalReceiver* receiver)
		: m_signal(std::move(signal))
		, m_receiver(receiver)
	{
	}

	void SignalConnection::disconnect()
	{
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_connected = false;
			// Calls on this thread are the caller's own (a slot ending a connection): waiting for them
			// would never end.
			const auto self = std::this_thread::get_id();
			m_callsEnded.wait(lock, [&] { return std::all_of(m_callers.begin(), m_callers.end(), [&](auto id) { return id == self; }); });
		}
		// m_mutex is released by now: remove takes the signal's mutex, and the signal's
		// isConnected takes these two in the opposite order, so holding both could deadlock.
		if (auto s = m_signal.lock())
			s->remove(this);
	}

	bool SignalConnection::isConnected() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_connected && !m_signal.expired();
	}

	bool SignalConnection::beginCall()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_connected)
			return false;
		m_callers.push_back(std::this_thread::get_id());
		return true;
	}

	void SignalConnection::endCall()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Erases one entry only, since a slot that emits its own signal again has this thread
			// listed twice.
			auto it = std::find(m_callers.begin(), m_callers.end(), std::this_thread::get_id());
			if (it != m_callers.end())
				m_callers.erase(it);
		}
		m_callsEnded.notify_all();
	}

	SignalReceiver::~SignalReceiver() { disconnectAll(); }

	void SignalReceiver::disconnectAll()
	{
		std::vector<std::shared_ptr<SignalConnection>> connections;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			connections.swap(m_connections);
		}
		for (auto& c : connections)
			c->disconnect();
	}

	void SignalReceiver::addConnection(const std::shared_ptr<SignalConnection>& c)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(), [](const auto& x) { return !x->isConnected(); }),
							m_connections.end());
		m_connections.push_back(c);
	}
}
