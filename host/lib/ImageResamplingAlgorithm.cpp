/*
 * Computes one new frame per input frame on a grid chosen by the resampling mode. compute first
 * asks targetFor for every grid, then fills each frame in slabs of slices, either by reducing
 * whole blocks (binFrame) or by looking up source positions through world space (resampleFrame).
 * Finished frames wait in a local list and reach the new set or the input only after the last
 * slab, so an early return leaves the input as it was. The input set is borrowed and must outlive
 * the algorithm, and target descriptors have to be set before compute in the mode that uses them.
 */
#include "host/lib/ImageResamplingAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>

namespace Ostrelan
{
	namespace ImageResamplingAlgorithmDetail
	{
		constexpr const char* kCategory = "ImageResamplingAlgorithm";

		/// Source pixel coordinates for every target pixel of slices [z0, z1) through the world, then nearest
		/// or trilinear interpolation (clamped to the edge) per channel.
		template <typename T>
		void resampleFrame(const TypedImage<T>& src, const ImageDescriptorWorld& srcWorld, TypedImage<T>& dst,
						   const ImageDescriptorWorld& dstWorld, bool linear, int z0, int z1)
		{
			const ImageDescriptor& sd = src.descriptor();
			const ImageDescriptor& dd = dst.descriptor();
			// Read from right to left: target pixel to world, then world to source pixel.
			// Composing both once leaves a single matrix product per target pixel.
			const Eigen::Matrix4d map = srcWorld.worldToPixelMatrix() * dstWorld.pixelToWorldMatrix();
			const int C = dd.channels;
			const T* in = src.pointer();
			T* out = dst.pointer();
			// Clamping each index repeats the edge pixel, so target pixels outside the source
			// still get a value, and the upper neighbour at the last pixel stays inside the
			// buffer.
			auto at = [&](int x, int y, int z, int c) {
				x = std::clamp(x, 0, sd.width - 1);
				y = std::clamp(y, 0, sd.height - 1);
				z = std::clamp(z, 0, sd.slices - 1);
				return double(in[sd.index(x, y, z, c)]);
			};
#pragma omp parallel for schedule(static) if (z1 - z0 > 1)
			for (int z = z0; z < z1; ++z)
				for (int y = 0; y < dd.height; ++y)
					for (int x = 0; x < dd.width; ++x)
					{
						Eigen::Vector4d p = map * Eigen::Vector4d(x, y, z, 1.0);
						for (int c = 0; c < C; ++c)
						{
							double v;
							if (!linear)
								v = at(int(std::lround(p.x())), int(std::lround(p.y())), int(std::lround(p.z())), c);
							else
							{
								// This z0 is the source slice below the position and hides the
								// slab start of the same name. floor rather than a plain cast
								// keeps the fractions in [0, 1) for negative positions: -0.25
								// gives x0 = -1 and fx = 0.75.
								const int x0 = int(std::floor(p.x())), y0 = int(std::floor(p.y())), z0 = int(std::floor(p.z()));
								const double fx = p.x() - x0, fy = p.y() - y0, fz = sd.slices > 1 ? p.z() - z0 : 0.0;
								v = 0;
								for (int dz = 0; dz < 2; ++dz)
									for (int dy = 0; dy < 2; ++dy)
										for (int dx = 0; dx < 2; ++dx)
										{
											// The eight weights sum to 1; at fx = 0.25 the left
											// neighbours share 0.75 and the right ones 0.25.
											// Skipping zero weights saves reads and keeps a NaN in
											// an unused neighbour from spoiling the sum, since 0
											// times NaN is NaN.
											const double w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
											if (w != 0.0)
												v += w * at(x0 + dx, y0 + dy, z0 + dz, c);
										}
							}
							out[dd.index(x, y, z, c)] = storageValue<T>(v);
						}
					}
		}

		/// Reduces the blocks of target slices [z0, z1).
		template <typename T>
		void binFrame(const TypedImage<T>& src, TypedImage<T>& dst, const Eigen::Vector3i& b, int reduction, int z0, int z1)
		{
			const ImageDescriptor& sd = src.descriptor();
			const ImageDescriptor& dd = dst.descriptor();
			const T* in = src.pointer();
			T* out = dst.pointer();
#pragma omp parallel for schedule(static) if (z1 - z0 > 1)
			for (int z = z0; z < z1; ++z)
				for (int y = 0; y < dd.height; ++y)
					for (int x = 0; x < dd.width; ++x)
						for (int c = 0; c < dd.channels; ++c)
						{
							// The infinities make the first ordinary value of the block replace
							// both extremes.
							double sum = 0, mx = -std::numeric_limits<double>::infinity(), mn = std::numeric_limits<double>::infinity();
							double first = double(in[sd.index(x * b.x(), y * b.y(), z * b.z(), c)]);
							for (int k = 0; k < b.z(); ++k)
								for (int j = 0; j < b.y(); ++j)
									for (int i = 0; i < b.x(); ++i)
									{
										// No clamp is needed as long as the target has only whole
										// blocks: 5 pixels binned by 2 give 2 blocks that read
										// pixels 0 to 3.
										double v = double(in[sd.index(x * b.x() + i, y * b.y() + j, z * b.z() + k, c)]);
										sum += v;
										mx = std::max(mx, v);
										mn = std::min(mn, v);
									}
							double v = first;
							if (reduction == ImageResamplingAlgorithm::Average)
								v = sum / double(b.x() * b.y() * b.z());
							else if (reduction == ImageResamplingAlgorithm::Maximum)
								v = mx;
							else if (reduction == ImageResamplingAlgorithm::Minimum)
								v = mn;
							out[dd.index(x, y, z, c)] = storageValue<T>(v);
						}
		}
	}

	ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	bool ImageResamplingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 1)
			return false;
		auto* set = dynamic_cast<SharedImageSet*>(data.get(0));
		if (!set || set->size() == 0)
			return false;
		// The caller receives a raw pointer to the new object; passing null only asks whether the
		// data fit.
		if (algorithm)
			*algorithm = new ImageResamplingAlgorithm(set);
		return true;
	}

	void ImageResamplingAlgorithm::setTargetDescriptors(std::vector<ImageDescriptorWorld> descriptors)
	{
		m_targets = std::move(descriptors);
	}

	bool ImageResamplingAlgorithm::targetFor(int frame, ImageDescriptorWorld& target) const
	{
		const SharedImage* img = m_input->get(frame);
		const ImageDescriptor& sd = img->descriptor();
		ImageDescriptor d = sd;
		const Eigen::Vector3i dims = sd.dimensions();
		switch (p_resamplingMode.value())
		{
			case TargetDimensions:
			{
				Eigen::Vector3i t = p_targetDimensions.value();
				if ((t.array() < 1).any())
					return false;
				d.setDimensions(t, true);
				break;
			}
			case TargetSpacing:
			{
				Eigen::Vector3d s = p_targetSpacing.value();
				if (!(s.array() > 0).all())
					return false;
				Eigen::Vector3i t;
				// The pixel count is rounded: 3 pixels of spacing 0.5 onto spacing 1 give
				// lround(1.5) = 2. The lower bound of 1 keeps a very coarse target from emptying
				// the axis.
				for (int k = 0; k < 3; ++k)
					t[k] = dims[k] == 1 ? 1 : std::max(1, int(std::lround(double(dims[k]) * sd.spacing[k] / s[k])));
				d.setDimensions(t, false);
				// An axis of one pixel is not resampled, so it keeps its own spacing, such as the
				// slice thickness of a flat image.
				Eigen::Vector3d spacing = s;
				for (int k = 0; k < 3; ++k)
					if (dims[k] == 1)
						spacing[k] = sd.spacing[k];
				d.setSpacing(spacing, sd.isMetric);
				break;
			}
			case TargetDescriptors:
			{
				// Either one descriptor for all frames or exactly one per frame; the latter makes
				// the index by frame valid.
				if (m_targets.empty() || (m_targets.size() != 1 && int(m_targets.size()) != m_input->size()))
					return false;
				target = m_targets.size() == 1 ? m_targets[0] : m_targets[size_t(frame)];
				// Only the grid and its placement are taken from the caller. The source's pixel
				// type is forced because compute casts source and target to the same typed image,
				// and the value mapping because stored values are copied without rescaling.
				target.pixelType = sd.pixelType;
				target.shift = sd.shift;
				target.scale = sd.scale;
				return target.isValid();
			}
			case Binning:
			{
				Eigen::Vector3i b = p_targetBinning.value();
				if ((b.array() < 1).any())
					return false;
				Eigen::Vector3i t;
				// A factor larger than the axis is cut to its length: 3 pixels binned by 4 become
				// one block of 3, and the spacing below grows by 3, not 4.
				for (int k = 0; k < 3; ++k)
					t[k] = std::max(1, dims[k] / std::min(b[k], dims[k]));
				d.setDimensions(t, false);
				d.setSpacing(Eigen::Vector3d(sd.spacing.array() * b.cwiseMin(dims).cast<double>().array()), sd.isMetric);
				break;
			}
			default:
				return false;
		}
		target = ImageDescriptorWorld(d, img->matrixToWorld());
		return target.isValid();
	}

	void ImageResamplingAlgorithm::compute()
	{
		using ImageResamplingAlgorithmDetail::binFrame;
		using ImageResamplingAlgorithmDetail::kCategory;
		using ImageResamplingAlgorithmDetail::resampleFrame;
		setStatus(Running);
		m_output.reset();
		const int frames = m_input->size();
		// Every target first: a frame that cannot be resampled refuses the run before any work.
		std::vector<ImageDescriptorWorld> targets(static_cast<size_t>(frames));
		int slices = 0;
		for (int f = 0; f < frames; ++f)
		{
			if (!targetFor(f, targets[size_t(f)]))
			{
				LOG_ERROR(kCategory, "Invalid resampling target for frame " << f);
				setStatus(InvalidInput);
				return;
			}
			slices += targets[size_t(f)].slices;
		}
		// One step per target slice, reported (and Cancel asked) after every slab of slices, so that a
		// single large volume moves the bar and stops soon; nothing is handed over before the last slice.
		constexpr int kSlab = 8;
		std::vector<std::shared_ptr<SharedImage>> results;
		Progress::Task task(progress(), slices, "Resampling...");
		int done = 0;
		for (int f = 0; f < frames; ++f)
		{
			const ImageDescriptorWorld& target = targets[size_t(f)];
			SharedImage* src = m_input->get(f);
			MemImage* srcMem = src->mem();
			if (!srcMem)
			{
				setStatus(Failure);
				return;
			}
			auto dst = MemImage::create(target);
			const ImageDescriptorWorld srcWorld = src->descriptorWorld();
			const bool binning = p_resamplingMode.value() == Binning && p_reductionMode.value() != Lookup;
			// Must limit the factors just as targetFor does, or the blocks would not match the
			// target's size.
			Eigen::Vector3i b = p_targetBinning.value().cwiseMin(src->dimensions()).cwiseMax(1);
			for (int z0 = 0; z0 < target.slices; z0 += kSlab)
			{
				const int z1 = std::min(target.slices, z0 + kSlab);
				// Picks the pixel type at run time and runs the lambda with a tag of that type, so
				// the loops work on concrete pixels.
				bool ok = dispatchPixelType(target.pixelType, [&](auto tag) {
					using T = decltype(tag);
					auto* s = dynamic_cast<TypedImage<T>*>(srcMem);
					auto* d = dynamic_cast<TypedImage<T>*>(dst.get());
					if (!s || !d)
						return;
					if (binning)
						binFrame(*s, *d, b, p_reductionMode.value(), z0, z1);
					else
						resampleFrame(*s, srcWorld, *d, target, p_interpolationMode.value() == Linear, z0, z1);
				});
				// A null dst passes through the casts above as null and is turned into a failure
				// here.
				if (!ok || !dst)
				{
					setStatus(Failure);
					return;
				}
				done += z1 - z0;
				task.setCurrentStep(done);
				if (task.wasCanceled())
				{
					// Returning drops the local results, and m_output was already reset at the
					// start.
					setStatus(Cancelled);
					return;
				}
			}
			auto shared = std::make_shared<SharedImage>(std::move(dst));
			shared->setMatrixToWorld(target.matrixToWorld());
			results.push_back(shared);
		}
		if (p_createNewImage.value())
		{
			m_output = m_input->clone(SharedImageSet::WithoutImages);
			for (auto& r : results)
				m_output->add(r);
		}
		else
		{
			// Frames are replaced only once all of them exist, so a late failure cannot leave a
			// set with mixed grids.
			for (int f = 0; f < frames; ++f)
				m_input->replace(f, results[size_t(f)]);
		}
		// The status is set before the signal so that listeners already see the finished state.
		setStatus(Success);
		signalOutputChanged.emitSignal();
	}

	OwningDataList ImageResamplingAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
