/*
 * Resamples image frames through their deformation on the CPU. bakeFrame computes the input
 * position that each output pixel reads, derives the mask from these positions, then remaps one
 * channel at a time through float and stores it in the frame's pixel type. compute runs it over
 * the set and collects images and masks in locals, which replace m_output and the caller's masks
 * only once every frame has succeeded.
 */
#include "host/lib/BakeDeformationAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/Deformation.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		constexpr const char* kBakeDeformationAlgorithmCategory = "BakeDeformationAlgorithm";
	}

	BakeDeformationAlgorithm::BakeDeformationAlgorithm(SharedImageSet& input, SharedImageSet* masks)
		: m_input(&input)
		, m_masks(masks)
	{
	}

	BakeDeformationAlgorithm::~BakeDeformationAlgorithm() = default;

	ImageDescriptorWorld BakeDeformationAlgorithm::outputDescriptor(int frame) const
	{
		if (frame < 0 || frame >= m_input->size())
			return ImageDescriptorWorld();
		return m_input->get(frame)->descriptorWorld();
	}

	BakeDeformationAlgorithm::BakedFrame BakeDeformationAlgorithm::bakeFrame(int frame) const
	{
		if (frame < 0 || frame >= m_input->size())
		{
			LOG_ERROR(kBakeDeformationAlgorithmCategory, "No frame " << frame);
			return {};
		}
		const SharedImage& source = *m_input->get(frame);
		// Frames drawn on the GPU are read from a refreshed CPU copy (needs the calling thread's context).
		source.syncMem();
		const MemImage* mem = source.mem();
		if (!mem)
		{
			LOG_ERROR(kBakeDeformationAlgorithmCategory, "Frame " << frame << " has no readable copy");
			return {};
		}
		const ImageDescriptor d = mem->descriptor();
		if (d.slices > 1)
		{
			LOG_ERROR(kBakeDeformationAlgorithmCategory, "Volumes are not supported");
			return {};
		}
		const int w = d.width, h = d.height, channels = std::max(1, d.channels);
		const size_t n = size_t(w) * size_t(h);

		// Sample positions: pixel q of the output reads the input at world q + u(q).
		cv::Mat mapX(h, w, CV_32FC1), mapY(h, w, CV_32FC1);
		const std::shared_ptr<Deformation> deformation = source.deformation();
		const Eigen::Matrix4d pixelToWorld = source.pixelToWorldMatrix();
		const Eigen::Matrix4d worldToPixel = source.worldToPixelMatrix();
#pragma omp parallel for schedule(static)
		// Each row writes its own elements of the maps, so rows can run in parallel; displacement
		// is called from several threads at once and must allow that.
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				// Without a deformation each pixel reads itself, which makes the remap a copy
				// through float.
				Eigen::Vector2d s(x, y);
				if (deformation)
				{
					const Eigen::Vector3d q = (pixelToWorld * Eigen::Vector4d(x, y, 0.0, 1.0)).head<3>();
					const Eigen::Vector3d p = q + deformation->displacement(q);
					// The result is not divided by its fourth component, so the matrix has to be
					// affine. The depth coordinate is dropped.
					s = (worldToPixel * p.homogeneous()).head<2>();
				}
				mapX.at<float>(y, x) = float(s.x());
				mapY.at<float>(y, x) = float(s.y());
			}

		ImageDescriptor md(PixelType::UByte, w, h, 1, 1);
		md.spacing = d.spacing;
		md.isMetric = d.isMetric;
		auto maskMem = std::make_shared<TypedImage<uint8_t>>(md);
		for (size_t i = 0; i < n; ++i)
		{
			// Pixel centres sit at whole numbers, so a frame 4 wide spans -0.5 to 3.5: a position
			// of 3.4 gives 1, one of 3.6 gives 0.
			const float sx = mapX.at<float>(int(i)), sy = mapY.at<float>(int(i));
			(*maskMem)[i] = sx >= -0.5f && sx <= float(w) - 0.5f && sy >= -0.5f && sy <= float(h) - 0.5f ? 1 : 0;
		}

		std::shared_ptr<MemImage> outMem(mem->clone());
		const int interpolation = p_nearest.value() ? cv::INTER_NEAREST : cv::INTER_LINEAR;
		for (int c = 0; c < channels; ++c)
		{
			cv::Mat in(h, w, CV_32FC1);
			// Channels are interleaved: with 3 channels, channel 1 of pixel 5 is element 5 * 3 + 1
			// = 16. Interpolation works on original values, which storeOriginal converts back for
			// storage.
			for (size_t i = 0; i < n; ++i)
				in.at<float>(int(i)) = float(d.storageToOriginal(mem->valueDouble(i * size_t(channels) + size_t(c))));
			cv::Mat out;
			cv::remap(in, out, mapX, mapY, interpolation, cv::BORDER_REPLICATE);
			// The lambda's argument serves only to name the C++ pixel type for the cast.
			dispatchPixelType(d.pixelType, [&](auto t) {
				for (size_t i = 0; i < n; ++i)
					storeOriginal(static_cast<TypedImage<decltype(t)>&>(*outMem), i * size_t(channels) + size_t(c), double(out.at<float>(int(i))));
			});
		}

		BakedFrame result;
		// The new image is not given the deformation, because its effect is now in the pixels and
		// would otherwise count twice.
		result.image = std::make_unique<SharedImage>(outMem);
		result.image->setMatrixToWorld(source.matrixToWorld());
		result.image->setModality(source.modality());
		result.mask = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(maskMem));
		result.mask->setMatrixToWorld(source.matrixToWorld());
		return result;
	}

	void BakeDeformationAlgorithm::compute()
	{
		setStatus(Running);
		// Dropping an earlier result first keeps a failed run from handing over old output.
		m_output.reset();
		// Checking all frames up front means that a volume late in the set costs no baking.
		// bakeFrame repeats the check because it can be called by itself.
		for (int f = 0; f < m_input->size(); ++f)
			if (m_input->get(f)->descriptor().slices > 1)
			{
				LOG_ERROR(kBakeDeformationAlgorithmCategory, "Volumes are not supported");
				setStatus(InvalidInput);
				return;
			}
		auto output = m_input->clone(SharedImageSet::WithoutImages);
		std::vector<std::shared_ptr<SharedImage>> masks;
		// One step per frame; a Cancel leaves the masks as they were and hands nothing over.
		Progress::Task task(progress(), m_input->size(), "Baking the deformation...");
		for (int f = 0; f < m_input->size(); ++f)
		{
			BakedFrame baked = bakeFrame(f);
			if (!baked.image)
			{
				// bakeFrame has logged the reason; the partial output is a local and is deleted on
				// return.
				setStatus(Error);
				return;
			}
			output->add(std::shared_ptr<SharedImage>(std::move(baked.image)));
			masks.push_back(std::move(baked.mask));
			task.incrementStep();
			// Also asked after the last frame, so a Cancel during it still discards the whole run.
			if (task.wasCanceled())
			{
				setStatus(Cancelled);
				return;
			}
		}
		if (m_masks)
		{
			// An error in any frame returns earlier, so it leaves the old masks in place too.
			m_masks->clear();
			for (auto& m : masks)
				m_masks->add(m);
		}
		m_output = std::move(output);
		setStatus(Success);
	}

	OwningDataList BakeDeformationAlgorithm::takeOutput() { return takeOutputFrom(m_output); }
}
