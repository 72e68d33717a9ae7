/*
 * Resamples the volumes of a set onto one common grid and averages them. A first pass in compute
 * prepares a Source per volume while growing the world box and taking the smallest spacing. A
 * second pass maps each output voxel through world space into every source and averages the
 * samples that hit. The parallel loop only reads the sources and writes a separate element per
 * voxel, so it needs no lock. A failed or cancelled run leaves m_output as it was.
 */
#include "host/lib/GlVolumeCompounding.h"

#include "host/lib/DataList.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	namespace
	{
		// One input volume prepared for sampling. The pointer in values refers either to the set's
		// own CPU image or to the float copy owned by converted, so it must not be used after that
		// owner is gone.
		struct Source
		{
			ImageDescriptorWorld grid;
			Eigen::Matrix4d worldToPixel;
			std::unique_ptr<MemImage> converted;
			const TypedImage<float>* values = nullptr;
			double shift = 0.0, scale = 1.0;

			/// Original value at a pixel position, or nothing when the position lies outside the box.
			bool sample(const Eigen::Vector3d& p, double& out) const
			{
				const Eigen::Vector3i d = grid.dimensions();
				// Pixel centres lie on whole numbers, so d pixels span -0.5 to d - 0.5: with d =
				// 4, position 3.4 is inside and 3.6 is outside.
				for (int k = 0; k < 3; ++k)
					if (p[k] < -0.5 || p[k] > d[k] - 0.5)
						return false;
				int i0[3], i1[3];
				double f[3];
				for (int k = 0; k < 3; ++k)
				{
					// Clamping to the outermost centres repeats the edge pixel: with d = 4, 3.4
					// becomes 3, both neighbours are 3 and the fraction is 0.
					const double c = std::clamp(p[k], 0.0, double(d[k] - 1));
					i0[k] = int(std::floor(c));
					i1[k] = std::min(i0[k] + 1, d[k] - 1);
					f[k] = c - i0[k];
				}
				const float* v = values->pointer();
				auto at = [&](int x, int y, int z) { return double(v[(size_t(z) * size_t(d[1]) + size_t(y)) * size_t(d[0]) + size_t(x)]); };
				double sum = 0.0;
				// Bits 0, 1 and 2 of c pick the upper neighbour in x, y and z.
				for (int c = 0; c < 8; ++c)
				{
					const int x = c & 1 ? i1[0] : i0[0], y = c & 2 ? i1[1] : i0[1], z = c & 4 ? i1[2] : i0[2];
					const double w = (c & 1 ? f[0] : 1 - f[0]) * (c & 2 ? f[1] : 1 - f[1]) * (c & 4 ? f[2] : 1 - f[2]);
					// A neighbour of weight 0 is skipped because 0 times NaN or infinity would
					// still turn the sum into NaN.
					if (w != 0.0)
						sum += w * at(x, y, z);
				}
				// Each volume may have its own value mapping, so samples return to original units
				// before they are averaged with others.
				out = sum / scale - shift;
				return true;
			}
		};
	}

	GlVolumeCompounding::GlVolumeCompounding(SharedImageSet& volumes)
		: m_volumes(volumes)
	{
	}

	GlVolumeCompounding::~GlVolumeCompounding() = default;

	bool GlVolumeCompounding::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::VolumeSet);
		if (!set || set->size() < 2)
			return false;
		// The new object keeps a reference to the set, which must outlive it. A null output only
		// asks whether the data fits.
		if (output)
			*output = new GlVolumeCompounding(*set);
		return true;
	}

	void GlVolumeCompounding::compute()
	{
		setStatus(1);
		std::vector<Source> sources(size_t(m_volumes.size()));
		// The reversed infinities let the first corner set both ends of the box.
		Eigen::Vector3d lo = Eigen::Vector3d::Constant(INFINITY), hi = Eigen::Vector3d::Constant(-INFINITY);
		Eigen::Vector3d spacing = Eigen::Vector3d::Constant(INFINITY);
		for (int i = 0; i < m_volumes.size(); ++i)
		{
			Source& s = sources[size_t(i)];
			const MemImage* mem = m_volumes.mem(i);
			if (!mem || mem->channels() != 1)
			{
				setStatus(2);
				return;
			}
			s.grid = m_volumes.get(i)->descriptorWorld();
			s.worldToPixel = s.grid.worldToPixelMatrix();
			if (mem->type() != PixelType::Float)
			{
				s.converted = ImageProcessing::createConverted(*mem, PixelType::Float);
				if (!s.converted)
				{
					setStatus(2);
					return;
				}
				mem = s.converted.get();
			}
			s.values = static_cast<const TypedImage<float>*>(mem);
			// Read after a possible conversion, so that the mapping belongs to the pixels that are
			// sampled.
			s.shift = mem->descriptor().shift;
			s.scale = mem->descriptor().scale;
			const Eigen::Vector3i d = s.grid.dimensions();
			// A rotated volume can reach its world extremes at any corner, so all eight are
			// tested, on the outer pixel faces rather than the centres.
			for (int c = 0; c < 8; ++c)
			{
				const Eigen::Vector3d corner(c & 1 ? d[0] - 0.5 : -0.5, c & 2 ? d[1] - 0.5 : -0.5, c & 4 ? d[2] - 0.5 : -0.5);
				const Eigen::Vector3d w = s.grid.pixelToWorld(corner);
				lo = lo.cwiseMin(w);
				hi = hi.cwiseMax(w);
			}
			spacing = spacing.cwiseMin(s.grid.spacing);
		}
		Eigen::Vector3i dims;
		// Rounding up makes the grid cover the box, while 1e-9 absorbs rounding noise:
		// 10.0000000001 spacings give 10 voxels, not 11. A flat extent still gets one.
		for (int k = 0; k < 3; ++k)
			dims[k] = std::max(1, int(std::ceil((hi[k] - lo[k]) / spacing[k] - 1e-9)));
		ImageDescriptor d(PixelType::Float, dims);
		d.setSpacing(spacing, true);
		auto out = TypedImage<float>::create(d);
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.block<3, 1>(0, 3) = 0.5 * (lo + hi);
		const ImageDescriptorWorld target(d, toWorld);
		const Eigen::Matrix4d pixelToWorld = target.pixelToWorldMatrix();
		Progress::Task task(progress(), dims[2], "Compounding volumes");
		float* o = out->pointer();
		bool cancelled = false;
		// Blocks of slices in parallel (rows of all slices of a block at once); progress and cancel between blocks.
		constexpr int kBlock = 8;
		for (int z0 = 0; z0 < dims[2] && !cancelled; z0 += kBlock)
		{
			const int z1 = std::min(dims[2], z0 + kBlock);
#pragma omp parallel for collapse(2)
			for (int z = z0; z < z1; ++z)
				for (int y = 0; y < dims[1]; ++y)
					for (int x = 0; x < dims[0]; ++x)
					{
						const Eigen::Vector4d w = pixelToWorld * Eigen::Vector4d(x, y, z, 1.0);
						double sum = 0.0;
						int count = 0;
						for (const Source& s : sources)
						{
							const Eigen::Vector3d p = (s.worldToPixel * w).head<3>();
							double value;
							if (s.sample(p, value))
							{
								sum += value;
								++count;
							}
						}
						// The divisor counts hits, not volumes: 10 and 20 from two of three
						// volumes give 15.
						o[(size_t(z) * size_t(dims[1]) + size_t(y)) * size_t(dims[0]) + size_t(x)] = count ? float(sum / count) : 0.0f;
					}
			// The last block may be short: 20 slices advance by 8, 8 and 4, which adds up to the
			// task's total.
			task.incrementStep(z1 - z0);
			cancelled = task.wasCanceled();
		}
		if (cancelled)
		{
			setStatus(3);
			return;
		}
		auto shared = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(out)));
		shared->setMatrixToWorld(toWorld);
		m_output = std::make_unique<SharedImageSet>(shared);
		m_output->setModality(m_volumes.modality());
		setStatus(0);
	}

	OwningDataList GlVolumeCompounding::takeOutput() { return takeOutputFrom(m_output); }
}
