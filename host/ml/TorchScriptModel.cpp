/*
 * Forwards model loading and inference to an engine object that comes from a separately opened
 * shared library. The first load finds that library, calls its entry point and keeps the engine
 * pointer in a function-local static, which later loads reuse. Each loaded model sits in the
 * private Impl, and run passes its arguments straight to it.
 */
#include "host/ml/TorchScriptModel.h"

#include "host/ml/TorchEngine.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace Ostrelan::ML
{
	namespace
	{
		/// Opens the engine library beside this layer's library once per process; null with the cause in
		/// `error` when it cannot be opened. The library stays loaded for the rest of the process.
		TorchEngine* engine(std::string& error)
		{
			static std::once_flag once;
			static TorchEngine* instance = nullptr;
			static std::string failure;
			// The lambda returns normally on failure too, so a failed opening is final: later
			// calls do not retry and report the same stored text.
			std::call_once(once, [] {
				Dl_info info{};
				// The address of this very function identifies the library file that contains it.
				if (!dladdr(reinterpret_cast<void*>(&engine), &info) || !info.dli_fname)
				{
					failure = "the machine-learning layer's library cannot be located";
					return;
				}
				const std::string path = (std::filesystem::path(info.dli_fname).parent_path() / kTorchEngineLibrary).string();
				// RTLD_NOW makes unresolved symbols fail here rather than at a later call.
				void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
				if (!library)
				{
					const char* why = dlerror();
					failure = "the TorchScript engine library cannot be opened: " + std::string(why ? why : path);
					return;
				}
				using Entry = TorchEngine* (*)();
				const auto entry = reinterpret_cast<Entry>(dlsym(library, kTorchEngineEntry));
				instance = entry ? entry() : nullptr;
				if (!instance)
					failure = "the TorchScript engine library " + path + " has no engine";
			});
			if (!instance)
				error = failure;
			return instance;
		}
	}

	struct TorchScriptModel::Impl
	{
		std::unique_ptr<TorchEngineModel> model;
	};

	TorchScriptModel::TorchScriptModel(std::unique_ptr<Impl> impl)
		: m_impl(std::move(impl))
	{
	}

	TorchScriptModel::~TorchScriptModel() = default;

	std::unique_ptr<TorchScriptModel> TorchScriptModel::load(const std::vector<char>& archive, std::string& error)
	{
		TorchEngine* e = engine(error);
		if (!e)
			return nullptr;
		auto impl = std::make_unique<Impl>();
		impl->model = e->load(archive, error);
		if (!impl->model)
			return nullptr;
		// The constructor is private, so std::make_unique cannot reach it.
		return std::unique_ptr<TorchScriptModel>(new TorchScriptModel(std::move(impl)));
	}

	bool TorchScriptModel::run(const float* input, const std::vector<int64_t>& shape, std::vector<float>& output,
							   std::vector<int64_t>& outputShape, std::string& error)
	{
		return m_impl->model->run(input, shape, output, outputShape, error);
	}
}
