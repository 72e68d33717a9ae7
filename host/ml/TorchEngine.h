#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::ML
{
	/// The interface between the model runner and the TorchScript engine library (host/ml-torch), which the
	/// runner opens on first use so that only processes that run a model load libtorch.
	class TorchEngineModel
	{
	public:
		virtual ~TorchEngineModel() = default;
		/// See `TorchScriptModel::run`.
		virtual bool run(const float* input, const std::vector<int64_t>& shape, std::vector<float>& output,
						 std::vector<int64_t>& outputShape, std::string& error) = 0;
	};

	class TorchEngine
	{
	public:
		virtual ~TorchEngine() = default;
		/// See `TorchScriptModel::load`.
		virtual std::unique_ptr<TorchEngineModel> load(const std::vector<char>& archive, std::string& error) = 0;
	};

	/// The file name of the engine library, looked for beside the machine-learning layer's own library.
	inline constexpr const char* kTorchEngineLibrary = "libOstrelanTorchEngine.so";
	/// The engine library's entry point: `TorchEngine* ostrelanTorchEngine()` (a process-wide object).
	inline constexpr const char* kTorchEngineEntry = "ostrelanTorchEngine";
}
