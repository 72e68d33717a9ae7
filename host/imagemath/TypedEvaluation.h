#pragma once

#include "host/imagemath/Forward.h"
#include "host/imagemath/StoreRules.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Core>

#include <cfloat>
#include <string>
#include <vector>

namespace Ostrelan::ImageMath::internal
{
	/// The typed CPU loop: writes the typed expression into every element of the target, computing in double
	/// on original values (unless a leaf reads stored values) and storing through the target's value mapping
	/// and the store rules. Slices are shared among an OpenMP team, with a static schedule, only when there
	/// are more than 8 slices. Before any element is written the expression is checked against the target
	/// (every operand present, of the target's size and with the channels read); on a mismatch nothing is
	/// written and false is returned with the reason. With a channel list, the expression's channel j is
	/// stored at target channel channels[j] and the other channels keep their values.
	template <typename T, typename E>
	bool evaluateTyped(TypedImage<T>* target, bool storageValues, const E& expr, std::string& why,
		const std::vector<size_t>* channels = nullptr)
	{
		if (!target)
		{
			why = "the target has no CPU copy of the dispatched pixel type";
			return false;
		}
		const ImageDescriptor& d = target->descriptor();
		const int W = d.width, H = d.height, D = d.slices, C = d.channels;
		if (W <= 0 || H <= 0 || D <= 0 || C <= 0)
			return true;
		const int valueChannels = channels ? int(channels->size()) : C;
		if (channels)
			for (size_t c : *channels)
				if (c >= size_t(C))
				{
					why = "channel " + std::to_string(c) + " is beyond the target's " + std::to_string(C) + " channels";
					return false;
				}
		if (!expr.cpuReady(CpuCheck{W, H, D}, valueChannels, why))
			return false;
		const int64_t sliceSize = int64_t(W) * H * C;
		T* out = target->pointer();
#pragma omp parallel for schedule(static) if (D > 8)
		for (int z = 0; z < D; ++z)
		{
			PixelPos p;
			p.z = z;
			for (int y = 0; y < H; ++y)
			{
				p.y = y;
				for (int x = 0; x < W; ++x)
				{
					p.x = x;
					p.pixel = (int64_t(z) * H + y) * W + x;
					const int64_t first = int64_t(z) * sliceSize + (int64_t(y) * W + x) * C;
					for (int c = 0; c < valueChannels; ++c)
					{
						double v = expr.valueAt(p, c);
						if (!storageValues)
							v = d.originalToStorage(v);
						out[first + (channels ? int64_t((*channels)[size_t(c)]) : c)] = storeValue<T>(v);
					}
				}
			}
		}
		return true;
	}

	/// Reduction operators of the CPU kernel.
	enum class ReduceKind
	{
		Sum,
		Product,
		Max,
		Min
	};

	/// Reduces a typed expression over all its pixels, one double per channel of its descriptor. Sums and
	/// products let NaN through; the maximum and minimum skip NaN values and report, with positions, where
	/// they are reached (x, y, z, frame), the first such pixel in memory order. Every loop is parallel.
	template <typename E>
	bool reduceTyped(const E& expr, ReduceKind kind, int frame, Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions, std::string& why)
	{
		const ImageDescriptor d = expr.imgDesc();
		const int W = d.width, H = d.height, D = d.slices, C = d.channels > 0 ? d.channels : 0;
		result = Eigen::VectorXd::Zero(C);
		if (positions)
			positions->assign(size_t(C), Eigen::Vector4i(-1, -1, -1, -1));
		const int64_t N = (W > 0 && H > 0 && D > 0) ? int64_t(W) * H * D : 0;
		// Checked first: an operand without CPU copy shows an empty shape, which must not pass as a zero sum.
		if (!expr.cpuReady(CpuCheck{W, H, D}, C, why))
			return false;
		if (N == 0 || C == 0)
			return true;
		auto posOf = [W, H](int64_t i, PixelPos& p) {
			p.pixel = i;
			p.x = int(i % W);
			p.y = int((i / W) % H);
			p.z = int(i / (int64_t(W) * H));
		};
		for (int c = 0; c < C; ++c)
		{
			if (kind == ReduceKind::Sum || kind == ReduceKind::Product)
			{
				double acc = kind == ReduceKind::Sum ? 0.0 : 1.0;
				if (kind == ReduceKind::Sum)
				{
#pragma omp parallel for schedule(static) reduction(+ : acc)
					for (int64_t i = 0; i < N; ++i)
					{
						PixelPos p;
						posOf(i, p);
						acc += expr.valueAt(p, c);
					}
				}
				else
				{
#pragma omp parallel for schedule(static) reduction(* : acc)
					for (int64_t i = 0; i < N; ++i)
					{
						PixelPos p;
						posOf(i, p);
						acc *= expr.valueAt(p, c);
					}
				}
				result[c] = acc;
			}
			else
			{
				const bool isMax = kind == ReduceKind::Max;
				double best = isMax ? -DBL_MAX : DBL_MAX;
				int64_t bestIndex = -1;
#pragma omp parallel
				{
					double localBest = isMax ? -DBL_MAX : DBL_MAX;
					int64_t localIndex = -1;
#pragma omp for schedule(static) nowait
					for (int64_t i = 0; i < N; ++i)
					{
						PixelPos p;
						posOf(i, p);
						const double v = expr.valueAt(p, c);
						if (v != v)
							continue;
						if (localIndex < 0 || (isMax ? v > localBest : v < localBest))
						{
							localBest = v;
							localIndex = i;
						}
					}
#pragma omp critical(ostrelanImageMathReduce)
					{
						if (localIndex >= 0 &&
							(bestIndex < 0 || (isMax ? localBest > best : localBest < best) || (localBest == best && localIndex < bestIndex)))
						{
							best = localBest;
							bestIndex = localIndex;
						}
					}
				}
				result[c] = best;
				if (positions && bestIndex >= 0)
				{
					PixelPos p;
					posOf(bestIndex, p);
					(*positions)[size_t(c)] = Eigen::Vector4i(p.x, p.y, p.z, frame);
				}
			}
		}
		return true;
	}
}
