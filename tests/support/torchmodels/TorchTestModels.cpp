/*
 * Builds small TorchScript modules from source text and registered weights and serialises them in
 * memory or to a file. Saving goes through the in-memory archive, which in turn builds the module,
 * so the file receives exactly those bytes. Nothing is cached: each call builds its module anew.
 */
#include "tests/support/torchmodels/TorchTestModels.h"

#include <torch/script.h>

#include <fstream>
#include <sstream>

namespace Ostrelan::TestModels
{
	namespace
	{
		torch::jit::Module build(Model model)
		{
			torch::NoGradGuard noGrad;
			switch (model)
			{
				case Model::Box:
				{
					torch::jit::Module m("BoxModel");
					// The weights sum to 1, so an all-ones input gives 1 inside the volume. At a
					// corner only 8 of 27 voxels count: 8/27 × 2 − 1 is negative, and ReLU makes
					// it 0.
					m.register_parameter("weight", torch::full({1, 1, 3, 3, 3}, 1.0 / 27.0), false);
					// Compiling the text resolves self.weight, so the parameter must be registered
					// first.
					m.define(R"(
def forward(self, x):
    return torch.relu(torch.conv3d(x, self.weight, None, [1, 1, 1], [1, 1, 1]) * 2.0 - 1.0)
)");
					return m;
				}
				case Model::Laplacian:
				{
					torch::jit::Module m("LaplacianModel");
					// The weights sum to 0: a constant c gives 0 inside, but −c at an edge and −2c
					// at a corner because of the padding.
					const torch::Tensor w = torch::tensor({0.f, 1.f, 0.f, 1.f, -4.f, 1.f, 0.f, 1.f, 0.f}).reshape({1, 1, 3, 3});
					m.register_parameter("weight", w, false);
					m.define(R"(
def forward(self, x):
    return torch.conv2d(x, self.weight, None, [1, 1], [1, 1])
)");
					return m;
				}
				case Model::Swap:
				{
					torch::jit::Module m("SwapModel");
					m.define(R"(
def forward(self, x):
    return torch.cat([x[:, 1:2], x[:, 0:1]], 1)
)");
					return m;
				}
				case Model::PoolUpsample:
				{
					torch::jit::Module m("PoolUpsampleModel");
					// Only even extents keep their size: 4 becomes 2 and then 4, but 5 becomes 2
					// and then 4.
					m.define(R"(
def forward(self, x):
    y = torch.max_pool3d(x, [2, 2, 2], [2, 2, 2])
    return y.repeat_interleave(2, 2).repeat_interleave(2, 3).repeat_interleave(2, 4)
)");
					return m;
				}
				case Model::TransposedConv:
				{
					torch::jit::Module m("TransposedConvModel");
					m.register_parameter("weight", torch::ones({1, 1, 2, 2, 2}), false);
					m.define(R"(
def forward(self, x):
    y = x[:, :, ::2, ::2, ::2]
    return torch.conv_transpose3d(y, self.weight, None, [2, 2, 2])
)");
					return m;
				}
				case Model::Shrink:
				{
					torch::jit::Module m("ShrinkModel");
					m.define(R"(
def forward(self, x):
    return torch.max_pool3d(x, [2, 2, 2], [2, 2, 2])
)");
					return m;
				}
				case Model::Conv2d:
				{
					torch::jit::Module m("Conv2dModel");
					m.register_parameter("weight", torch::ones({1, 1, 3, 3}), false);
					m.define(R"(
def forward(self, x):
    return torch.conv2d(x, self.weight, None, [1, 1], [1, 1])
)");
					return m;
				}
				case Model::DoubleOutput:
				{
					torch::jit::Module m("DoubleOutputModel");
					m.define(R"(
def forward(self, x):
    return x.double()
)");
					return m;
				}
				case Model::TupleOutput:
				{
					torch::jit::Module m("TupleOutputModel");
					m.define(R"(
def forward(self, x):
    return (x, x)
)");
					return m;
				}
				case Model::UNet:
				{
					torch::jit::Module m("UNetModel");
					// Seeds the global generator; the draws below depend on their order, so moving
					// one changes the weights.
					torch::manual_seed(77);
					auto weight = [](int64_t out, int64_t in, int64_t k) {
						// Scales by one over the root of the inputs per output value: for 8
						// channels and k = 3, 1/√216 ≈ 0.068.
						return torch::randn({out, in, k, k, k}) * (1.0 / std::sqrt(double(in * k * k * k)));
					};
					m.register_parameter("w1", weight(8, 1, 3), false);
					m.register_parameter("w2", weight(16, 8, 3), false);
					// The 24 input channels are the 8 of e joined with the 16 of u.
					m.register_parameter("w3", weight(8, 24, 3), false);
					m.register_parameter("w4", weight(1, 8, 1), false);
					m.register_parameter("b1", torch::randn({8}) * 0.1, false);
					m.register_parameter("b2", torch::randn({16}) * 0.1, false);
					m.register_parameter("b3", torch::randn({8}) * 0.1, false);
					m.register_parameter("b4", torch::randn({1}) * 0.1, false);
					// Depth, height and width must be even, or u comes out smaller than e and the
					// concatenation fails.
					m.define(R"(
def forward(self, x):
    e = torch.relu(torch.conv3d(x, self.w1, self.b1, [1, 1, 1], [1, 1, 1]))
    d = torch.max_pool3d(e, [2, 2, 2], [2, 2, 2])
    d = torch.relu(torch.conv3d(d, self.w2, self.b2, [1, 1, 1], [1, 1, 1]))
    u = d.repeat_interleave(2, 2).repeat_interleave(2, 3).repeat_interleave(2, 4)
    c = torch.cat([e, u], 1)
    c = torch.relu(torch.conv3d(c, self.w3, self.b3, [1, 1, 1], [1, 1, 1]))
    return torch.conv3d(c, self.w4, self.b4) + x
)");
					return m;
				}
			}
			// Reached only by a value outside the enumeration, since each case returns.
			throw std::logic_error("unknown test model");
		}
	}

	std::vector<char> archive(Model model)
	{
		std::ostringstream out(std::ios::binary);
		build(model).save(out);
		const std::string bytes = out.str();
		return std::vector<char>(bytes.begin(), bytes.end());
	}

	bool save(Model model, const std::string& path)
	{
		const std::vector<char> bytes = archive(model);
		std::ofstream file(path, std::ios::binary | std::ios::trunc);
		file.write(bytes.data(), std::streamsize(bytes.size()));
		// A failed open also ends here as false, because writing to a failed stream does nothing.
		return bool(file);
	}
}
