#pragma once

namespace Ostrelan::CT
{
	/// Result of the plug-in's own operations. A caller stops at the first result other than Success and
	/// passes it on unchanged.
	enum class Status : int
	{
		Success = 0,      ///< the operation is done
		Error = 1,        ///< the answer of a pipeline block that does not run itself
		InvalidInput = 2, ///< the input does not fit (kind or number of data, image or channel counts)
		Cancelled = 3,    ///< the progress task was cancelled
		Failure = 4       ///< the operation cannot be carried out
	};
}
