// The TorchScript engine over libtorch: the only source with libtorch's headers (they cost about 10 s
// per source), built as a library of its own that the model runner opens on first use.

#include "host/ml/TorchEngine.h"

#include <torch/script.h>

#include <cstring>
#include <exception>
#include <sstream>

namespace
{
	using namespace Ostrelan::ML;

	class Model : public TorchEngineModel
	{
	public:
		explicit Model(torch::jit::Module module)
			: m_module(std::move(module))
		{
		}

		bool run(const float* input, const std::vector<int64_t>& shape, std::vector<float>& output, std::vector<int64_t>& outputShape,
				 std::string& error) override
		{
			try
			{
				torch::NoGradGuard noGrad;
				// from_blob only wraps the caller's buffer; the clone keeps a model that writes into its input
				// in place from writing into that buffer.
				const torch::Tensor in = torch::from_blob(const_cast<float*>(input), at::IntArrayRef(shape), torch::kFloat32).clone();
				const torch::jit::IValue result = m_module.forward({in});
				if (!result.isTensor())
				{
					error = "the model returned " + result.tagKind() + ", not a tensor";
					return false;
				}
				torch::Tensor out = result.toTensor();
				if (out.scalar_type() != torch::kFloat32)
				{
					error = std::string("the model returned a tensor of type ") + c10::toString(out.scalar_type()) + ", not float";
					return false;
				}
				if (!out.device().is_cpu())
				{
					error = "the model returned a tensor outside CPU memory";
					return false;
				}
				out = out.contiguous();
				outputShape.assign(out.sizes().begin(), out.sizes().end());
				output.resize(size_t(out.numel()));
				if (!output.empty())
					std::memcpy(output.data(), out.data_ptr<float>(), output.size() * sizeof(float));
				return true;
			}
			catch (const std::exception& e)
			{
				error = e.what();
			}
			catch (...)
			{
				error = "unknown exception";
			}
			return false;
		}

	private:
		torch::jit::Module m_module;
	};

	class Engine : public TorchEngine
	{
	public:
		std::unique_ptr<TorchEngineModel> load(const std::vector<char>& archive, std::string& error) override
		{
			try
			{
				std::istringstream stream(std::string(archive.data(), archive.size()), std::ios::binary);
				torch::jit::Module module = torch::jit::load(stream, torch::kCPU);
				module.eval();
				return std::make_unique<Model>(std::move(module));
			}
			catch (const std::exception& e)
			{
				error = e.what();
			}
			catch (...)
			{
				error = "unknown exception";
			}
			return nullptr;
		}
	};
}

extern "C" __attribute__((visibility("default"))) Ostrelan::ML::TorchEngine* ostrelanTorchEngine()
{
	static Engine engine;
	return &engine;
}
