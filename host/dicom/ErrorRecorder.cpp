/*
 * Hands errors to the installed handlers or, without one, stores them; stored errors are not
 * replayed to a handler added later.
 */
#include "host/dicom/ErrorRecorder.h"

#include <algorithm>

namespace Ostrelan::Dicom
{
	ErrorRecorder::~ErrorRecorder() = default;

	int ErrorRecorder::registerErrorHandler(Handler handler)
	{
		// Ids are not reused, so a stale id cannot withdraw a newer handler.
		const int id = m_nextId++;
		m_handlers.emplace_back(id, std::move(handler));
		return id;
	}

	void ErrorRecorder::unregisterErrorHandler(int id)
	{
		std::erase_if(m_handlers, [id](const auto& entry) { return entry.first == id; });
	}

	void ErrorRecorder::registerError(const Error& error)
	{
		if (m_handlers.empty())
		{
			m_errors.push_back(error);
			return;
		}
		// A copy, so that a handler may withdraw itself while it runs.
		const auto handlers = m_handlers;
		for (const auto& [id, handler] : handlers)
			handler(error);
	}
}
