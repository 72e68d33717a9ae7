#include "host/ml/TorchScriptModel.h"

#include <torch/script.h>

#include <cstring>
#include <exception>
#include <sstream>

namespace Ostrelan::ML
{
	struct TorchScriptModel::Impl
	{
		torch::jit::Module module;
	};

	TorchScriptModel::TorchScriptModel(std::unique_ptr<Impl> impl)
		: m_impl(std::move(impl))
	{
	}

	TorchScriptModel::~TorchScriptModel() = default;

	std::unique_ptr<TorchScriptModel> TorchScriptModel::load(const std::vector<char>& archive, std::string& error)
	{
		try
		{
			std::istringstream stream(std::string(archive.data(), archive.size()), std::ios::binary);
			auto impl = std::make_unique<Impl>();
			impl->module = torch::jit::load(stream, torch::kCPU);
			impl->module.eval();
			return std::unique_ptr<TorchScriptModel>(new TorchScriptModel(std::move(impl)));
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

	bool TorchScriptModel::run(const float* input, const std::vector<int64_t>& shape, std::vector<float>& output,
							   std::vector<int64_t>& outputShape, std::string& error)
	{
		try
		{
			torch::NoGradGuard noGrad;
			// from_blob does not take ownership; the input outlives the call, and the model may not write
			// into it because the tensor is cloned first when a model modifies its input in place.
			const torch::Tensor in = torch::from_blob(const_cast<float*>(input), at::IntArrayRef(shape), torch::kFloat32).clone();
			const torch::jit::IValue result = m_impl->module.forward({in});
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
}
