#pragma once

#include "host/dicom/Error.h"

#include <functional>
#include <utility>
#include <vector>

namespace Ostrelan::Dicom
{
	/// Collects the errors of a DICOM object. Every registered error goes to each handler in
	/// registration order; while there is no handler, errors are kept for the caller (`errors`).
	class ErrorRecorder
	{
	public:
		using Handler = std::function<void(const Error&)>;

		ErrorRecorder() = default;
		ErrorRecorder(const ErrorRecorder&) = delete;
		ErrorRecorder& operator=(const ErrorRecorder&) = delete;
		virtual ~ErrorRecorder();

		/// Adds a handler; the returned id withdraws it.
		virtual int registerErrorHandler(Handler handler);
		virtual void unregisterErrorHandler(int id);
		virtual void registerError(const Error& error);

		/// The errors registered while no handler was installed.
		const std::vector<Error>& errors() const { return m_errors; }
		void clearErrors() { m_errors.clear(); }

	private:
		std::vector<std::pair<int, Handler>> m_handlers;
		std::vector<Error> m_errors;
		int m_nextId = 1;
	};
}
