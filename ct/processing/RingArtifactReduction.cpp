#include "ct/processing/RingArtifactReduction.h"

#include "ct/processing/RingArtifactFilters.h"

#include "host/core/Log.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlPolarToCartesian.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kRingArtifactReductionCategory = "CT.RingArtifactReduction";

		ImageDescriptor polarGridOf(const SharedImageSet& input)
		{
			ImageDescriptor grid(PixelType::Float, 0, 0, 1, 1);
			if (input.empty())
				return grid;
			const ImageDescriptor& d = input.get(-1)->descriptor();
			const Eigen::Vector3d e = d.extent();
			const double rmax = 0.5 * std::sqrt(e.x() * e.x() + e.y() * e.y());
			const double s = std::min(d.spacing.x(), d.spacing.y());
			grid.height = int(std::round(rmax / s));
			grid.width = int(std::round(((2.0 * rmax) * std::numbers::pi / s) * 0.5));
			if (grid.width > 0)
				grid.setSpacing(360.0 / grid.width, s, 1.0, d.isMetric);
			return grid;
		}

		/// 32-bit integers pass through 24-bit floats on the GPU and double has no GPU form: those slices
		/// are combined on the CPU.
		bool exactOnGpu(PixelType type) { return GlImage::hasGpuForm(type) && type != PixelType::Int && type != PixelType::UInt; }

		std::shared_ptr<SharedImage> workImage(const ImageDescriptor& d, bool gpu)
		{
			auto image = std::make_shared<SharedImage>(MemImage::create(d));
			if (gpu)
				image->gl();
			return image;
		}

		float* pixels(const SharedImage& image) { return dynamic_cast<TypedImage<float>*>(image.mem())->pointer(); }

		/// Slice c of the volume as a one-slice view, read as Element (void: the target's pixel type).
		template <typename Element = void>
		ImageMath::Array<SharedImage, Element, 1> sliceOf(SharedImage& volume, int c)
		{
			const ImageDescriptor& d = volume.descriptor();
			const int offset[3] = {0, 0, c}, extent[3] = {d.width, d.height, 1};
			return ImageMath::Array<SharedImage, Element>(&volume).offsetView(offset, extent);
		}

		/// S := slice c of the volume in real-world float values. The leaf reads the volume's own element
		/// type, so that the CPU path can convert any pixel type into the float slice.
		bool copySlice(SharedImage& volume, int c, SharedImage& slice)
		{
			bool copied = false;
			ImageMath::Array<SharedImage> target(&slice);
			dispatchPixelType(volume.descriptor().pixelType, [&](auto tag) {
				using T = decltype(tag);
				copied = target.tryAssign(sliceOf<T>(volume, c));
			});
			return copied;
		}

		/// Writes a one-slice image into slice c of the volume (stored values as they are), on the GPU when
		/// the slice was computed there.
		bool storeSlice(SharedImage& slice, SharedImage& volume, int c)
		{
			const ImageDescriptor& d = volume.descriptor();
			if (slice.isGlCurrent() && !slice.isMemCurrent())
			{
				const GlImage* from = slice.gl();
				const GlImage* to = volume.gl();
				if (from && to)
				{
					glCopyImageSubData(from->id(), from->target(), 0, 0, 0, 0, to->id(), to->target(), 0, 0, 0, c, d.width, d.height, 1);
					volume.setDirtyGl();
					return true;
				}
			}
			if (!slice.syncMem() || !volume.syncMem())
				return false;
			const size_t bytes = d.pixelCount() / size_t(std::max(d.slices, 1)) * size_t(d.channels) * d.typeSize();
			std::memcpy(static_cast<char*>(volume.mem()->data()) + d.index(0, 0, c) * d.typeSize(), slice.mem()->data(), bytes);
			volume.setDirtyMem();
			return true;
		}

		/// The volume takes the pixels of its corrected copy (same descriptor): on the GPU when the copy's
		/// newer pixels are there, otherwise on the CPU.
		bool writeBack(const SharedImage& corrected, SharedImage& volume)
		{
			if (corrected.isGlCurrent() && !corrected.isMemCurrent())
			{
				const GlImage* from = corrected.gl();
				GlImage* to = volume.gl();
				if (from && to && to->update(*from))
				{
					volume.setDirtyGl();
					return true;
				}
			}
			if (!corrected.syncMem() || !volume.syncMem())
				return false;
			const size_t bytes = volume.mem()->descriptor().byteSize();
			if (corrected.mem()->descriptor().byteSize() != bytes)
				return false;
			std::memcpy(volume.mem()->data(), corrected.mem()->data(), bytes);
			volume.setDirtyMem();
			return true;
		}
	}

	/// The images and GPU objects of one run, made once and reused for every slice.
	struct RingArtifactReduction::WorkImages
	{
		std::shared_ptr<SharedImage> slice;  ///< S: the slice in real-world float values, then the ring image
		std::shared_ptr<SharedImage> polar;  ///< P
		std::shared_ptr<SharedImage> median; ///< M
		std::shared_ptr<SharedImage> ring;   ///< R
		std::shared_ptr<SharedImage> result; ///< the corrected slice in the volume's pixel type
		GL::Framebuffer framebuffer;
		GL::GlPolarToCartesian transform{framebuffer};
	};

	RingArtifactReduction::RingArtifactReduction(SharedImageSet& input)
		: m_input(input)
		, m_polarGrid(polarGridOf(input))
	{
		p_medianFilterRadius.setAttribute("min", "0");
		p_meanFilterSize.setAttribute("min", "1");
		p_numIterations.setAttribute("min", "1");
		// A distance from the median: below 0 every sample counts as structure and no ring is ever estimated.
		p_diffThreshold.setAttribute("min", "0");
		p_meanFilterSize = m_polarGrid.width;
	}

	RingArtifactReduction::~RingArtifactReduction() = default;

	bool RingArtifactReduction::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		SharedImageSet* set = data.size() == 1 ? data.getImage(Data::AnyKind, Data::AnyModality) : nullptr;
		if (!set)
			return false;
		if (algorithm)
			*algorithm = new RingArtifactReduction(*set);
		return true;
	}

	void RingArtifactReduction::compute()
	{
		setStatus(Running);
		if (m_input.empty() || m_polarGrid.width < 1 || m_polarGrid.height < 1 || !GL::hasCurrentContext())
		{
			LOG_ERROR(kRingArtifactReductionCategory, "Ring artifact reduction needs a non-empty image and the GPU");
			return;
		}
		// In place the slices are corrected in a copy of the focused image, and the input takes the copy's
		// pixels only once every slice is done: a cancel or a failing slice leaves it as it was.
		std::unique_ptr<SharedImage> corrected;
		std::unique_ptr<SharedImageSet> output;
		const bool inPlace = p_inPlace;
		if (inPlace)
			corrected = m_input.get(-1)->clone();
		else
			output = m_input.clone();
		SharedImage& volume = inPlace ? *corrected : *output->get(-1);
		const ImageDescriptor d = m_input.get(-1)->descriptor();

		ImageDescriptor sliceDescriptor(PixelType::Float, d.width, d.height, 1, d.channels);
		sliceDescriptor.spacing = d.spacing;
		sliceDescriptor.isMetric = d.isMetric;
		ImageDescriptor resultDescriptor = d;
		resultDescriptor.slices = 1;
		WorkImages work;
		work.slice = workImage(sliceDescriptor, true);
		work.polar = workImage(m_polarGrid, true);
		work.median = workImage(m_polarGrid, false);
		work.ring = workImage(m_polarGrid, true);
		work.result = workImage(resultDescriptor, exactOnGpu(d.pixelType));
		work.transform.setParam(360.f, 0.f, float(-d.extent().y() / 2.0), false, false);
		work.transform.setInterpolationMode(1);

		Progress::Task task(progress(), d.slices, "Ring artifact reduction...");
		for (int c = 0; c < d.slices; ++c)
		{
			task.setCurrentStep(c);
			if (task.wasCanceled())
				return;
			if (!correctSlice(c, volume, work))
			{
				LOG_ERROR(kRingArtifactReductionCategory, "Slice " << c << " could not be corrected");
				return;
			}
		}
		if (inPlace)
		{
			if (!writeBack(*corrected, *m_input.get(-1)))
			{
				LOG_ERROR(kRingArtifactReductionCategory, "The corrected slices could not be written into the volume");
				return;
			}
		}
		else
			m_output = std::move(output);
		setStatus(Success);
	}

	bool RingArtifactReduction::correctSlice(int c, SharedImage& target, WorkImages& work)
	{
		using ImageMath::Array;
		if (!copySlice(*m_input.get(-1), c, *work.slice))
			return false;

		work.transform.setInverse(true);
		if (!work.transform.compute(*work.slice->gl(), *work.polar->gl()))
			return false;
		work.polar->setDirtyGl();
		if (!work.polar->syncMem())
			return false;
		float* P = pixels(*work.polar);
		float* M = pixels(*work.median);
		float* R = pixels(*work.ring);
		const int angles = m_polarGrid.width, radii = m_polarGrid.height;
		// The accumulator starts from zero in every slice, also when no iteration runs.
		std::fill(R, R + size_t(angles) * size_t(radii), 0.f);
		const int window = std::min(p_meanFilterSize.value(), angles);
		for (int i = 0; i < p_numIterations; ++i)
		{
			RingArtifactFilters::medianStep(P, M, R, angles, radii, p_medianFilterRadius, double(p_diffThreshold.value()), i == 0);
			RingArtifactFilters::meanStep(P, M, R, angles, radii, window);
		}
		work.median->setDirtyMem();
		work.ring->setDirtyMem();

		// S := the ring estimate on the slice grid; then slice c := slice c − S, through a one-slice image.
		work.transform.setInverse(false);
		if (!work.transform.compute(*work.ring->gl(), *work.slice->gl()))
			return false;
		work.slice->setDirtyGl();
		Array<SharedImage> result(work.result.get());
		if (!result.tryAssign(sliceOf(target, c) - Array<SharedImage, float>(work.slice.get())))
			return false;
		return storeSlice(*work.result, target, c);
	}

	OwningDataList RingArtifactReduction::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
