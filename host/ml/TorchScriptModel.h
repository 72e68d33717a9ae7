#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::ML
{
	/// A TorchScript model loaded by libtorch on the CPU, behind an interface that does not expose
	/// libtorch's headers. The engine is the library libOstrelanTorchEngine.so (host/ml-torch) beside this
	/// layer's library, opened on the first load, so that processes that never run a model do not load
	/// libtorch (its operator registration costs about a second per process in the sanitised build).
	///
	/// The model runs in evaluation mode without gradient recording. Tensors cross the interface as float
	/// arrays in libtorch's own row-major (planar) order with their shapes.
	class TorchScriptModel
	{
	public:
		~TorchScriptModel();
		TorchScriptModel(const TorchScriptModel&) = delete;
		TorchScriptModel& operator=(const TorchScriptModel&) = delete;

		/// Loads the model from the bytes of a TorchScript archive (already checked by the caller). Null
		/// with the cause in `error` when libtorch refuses it.
		static std::unique_ptr<TorchScriptModel> load(const std::vector<char>& archive, std::string& error);

		/// Runs `forward` on one float tensor of the given shape (row-major). The output must be one float
		/// tensor (any other result is refused); its shape and values (row-major, contiguous) are returned.
		/// False with the cause in `error` when the model throws or returns something else.
		bool run(const float* input, const std::vector<int64_t>& shape, std::vector<float>& output, std::vector<int64_t>& outputShape,
				 std::string& error);

	private:
		struct Impl;
		explicit TorchScriptModel(std::unique_ptr<Impl> impl);
		std::unique_ptr<Impl> m_impl;
	};
}
