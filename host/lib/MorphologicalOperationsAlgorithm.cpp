#include "host/lib/MorphologicalOperationsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

namespace Ostrelan
{
	namespace MorphologicalOperationsAlgorithmDetail
	{
		constexpr const char* kCategory = "MorphologicalOperationsAlgorithm";

		cv::Mat boxElement(int size) { return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(size, size)); }

		/// The pixels within Euclidean distance radius of the centre, on a (2 radius + 1)² grid.
		cv::Mat discElement(int radius)
		{
			cv::Mat element(2 * radius + 1, 2 * radius + 1, CV_8UC1, cv::Scalar(0));
			for (int y = -radius; y <= radius; ++y)
				for (int x = -radius; x <= radius; ++x)
					element.at<uint8_t>(y + radius, x + radius) = x * x + y * y <= radius * radius ? 1 : 0;
			return element;
		}

		template <typename T>
		constexpr int cvType()
		{
			return std::is_same_v<T, float> ? CV_32FC1 : CV_8UC1;
		}

		/// One slice of a frame as an OpenCV matrix over the image's own memory.
		template <typename T>
		cv::Mat sliceView(TypedImage<T>& image, int z)
		{
			const ImageDescriptor& d = image.descriptor();
			return cv::Mat(d.height, d.width, cvType<T>(), image.pointer() + size_t(z) * d.width * d.height);
		}

		/// Called after each piece of work; false asks the operation to stop.
		using Step = std::function<bool()>;

		/// The same box along z: out(z) = max / min of in(z + k − size / 2), k = 0 … size − 1, over the
		/// slices that exist (the anchor convention of the in-slice element). The columns are taken in as
		/// many pieces as there are slices, each one step.
		template <typename T>
		bool alongZ(TypedImage<T>& image, int size, bool dilate, const Step& step)
		{
			const ImageDescriptor& d = image.descriptor();
			const size_t sliceSize = size_t(d.width) * d.height;
			const int anchor = size / 2;
			std::vector<T> column(d.slices);
			T* data = image.pointer();
			for (int piece = 0; piece < d.slices; ++piece)
			{
				const size_t begin = sliceSize * size_t(piece) / size_t(d.slices);
				const size_t end = sliceSize * size_t(piece + 1) / size_t(d.slices);
				for (size_t p = begin; p < end; ++p)
				{
					for (int z = 0; z < d.slices; ++z)
						column[z] = data[z * sliceSize + p];
					for (int z = 0; z < d.slices; ++z)
					{
						const int first = std::max(0, z - anchor);
						const int last = std::min(d.slices - 1, z - anchor + size - 1);
						T v = column[first];
						for (int k = first + 1; k <= last; ++k)
							v = dilate ? std::max(v, column[k]) : std::min(v, column[k]);
						data[z * sliceSize + p] = v;
					}
				}
				if (!step())
					return false;
			}
			return true;
		}

		/// One dilation or erosion of a volume: slice by slice, then along z; 2 · slices steps.
		template <typename T>
		bool basic(TypedImage<T>& image, int size, bool dilate, const Step& step)
		{
			const cv::Mat element = boxElement(size);
			for (int z = 0; z < image.descriptor().slices; ++z)
			{
				cv::Mat slice = sliceView(image, z);
				if (dilate)
					cv::dilate(slice, slice, element);
				else
					cv::erode(slice, slice, element);
				if (!step())
					return false;
			}
			return alongZ(image, size, dilate, step);
		}

		bool twoPasses(int mode)
		{
			return mode == MorphologicalOperationsAlgorithm::Opening || mode == MorphologicalOperationsAlgorithm::Closing;
		}

		/// The steps apply takes on a frame: one for a 2-D frame (or nothing to do), else 2 · slices per pass.
		int stepsOf(const ImageDescriptor& d, int size, int mode, int distance)
		{
			if (distance == MorphologicalOperationsAlgorithm::Disc || size == 1 || d.slices == 1)
				return 1;
			return (twoPasses(mode) ? 2 : 1) * 2 * d.slices;
		}

		/// Applies the operation to the frame, calling step after every piece of work (stepsOf counts
		/// them); false when a step asked to stop, the frame then half done.
		template <typename T>
		bool apply(TypedImage<T>& image, int size, int mode, int distance, const Step& step)
		{
			static const int cvOps[] = {cv::MORPH_DILATE, cv::MORPH_ERODE, cv::MORPH_OPEN, cv::MORPH_CLOSE};
			if (distance == MorphologicalOperationsAlgorithm::Disc)
			{
				// Frames only (checked before): one slice, the disc centred on the pixel.
				cv::Mat slice = sliceView(image, 0);
				cv::morphologyEx(slice, slice, cvOps[mode], discElement(size));
				return step();
			}
			if (size == 1)
				return step();
			if (image.descriptor().slices == 1)
			{
				cv::Mat slice = sliceView(image, 0);
				cv::morphologyEx(slice, slice, cvOps[mode], boxElement(size));
				return step();
			}
			const bool dilateFirst = mode == MorphologicalOperationsAlgorithm::Dilation ||
									 mode == MorphologicalOperationsAlgorithm::Closing;
			if (!basic(image, size, dilateFirst, step))
				return false;
			return !twoPasses(mode) || basic(image, size, !dilateFirst, step);
		}
	}

	MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	MorphologicalOperationsAlgorithm::~MorphologicalOperationsAlgorithm() = default;

	bool MorphologicalOperationsAlgorithm::checkInput() const
	{
		using MorphologicalOperationsAlgorithmDetail::kCategory;
		if (!m_input)
		{
			LOG_ERROR(kCategory, "No input set");
			return false;
		}
		if (m_opMode < Dilation || m_opMode > Closing)
		{
			LOG_ERROR(kCategory, "Unknown operation mode " << m_opMode);
			return false;
		}
		if (m_opSize < 1)
		{
			LOG_ERROR(kCategory, "Invalid operation size " << m_opSize);
			return false;
		}
		if (m_distance != Box && m_distance != Disc)
		{
			LOG_ERROR(kCategory, "Unknown distance kind " << m_distance);
			return false;
		}
		for (int i = 0; i < m_input->size(); ++i)
		{
			const ImageDescriptor& d = m_input->get(i)->descriptor();
			if ((d.pixelType != PixelType::UByte && d.pixelType != PixelType::Float) || d.channels != 1)
			{
				LOG_ERROR(kCategory, "Frame " << i << " is neither an unsigned 8-bit mask nor a float frame of one channel");
				return false;
			}
			if (m_distance == Disc && d.slices > 1)
			{
				LOG_ERROR(kCategory, "Frame " << i << " is a volume; the disc element works on 2-D frames only");
				return false;
			}
		}
		return true;
	}

	void MorphologicalOperationsAlgorithm::compute()
	{
		using MorphologicalOperationsAlgorithmDetail::apply;
		using MorphologicalOperationsAlgorithmDetail::kCategory;
		using MorphologicalOperationsAlgorithmDetail::Step;
		using MorphologicalOperationsAlgorithmDetail::stepsOf;
		setStatus(Running);
		m_output.reset();
		if (!checkInput())
		{
			setStatus(InvalidInput);
			return;
		}
		// The work is done on copies: in place, the set's own pixels are written only once every frame is
		// done, so that a Cancel leaves the input as it was.
		std::unique_ptr<SharedImageSet> output;
		std::vector<std::unique_ptr<MemImage>> results;
		if (!m_inPlace)
			output = m_input->clone();
		int steps = 0;
		for (int i = 0; i < m_input->size(); ++i)
			steps += stepsOf(m_input->get(i)->descriptor(), m_opSize, m_opMode, m_distance);
		Progress::Task task(progress(), steps, "Morphological operation...");
		const Step step = [&task]() {
			task.incrementStep();
			return !task.wasCanceled();
		};
		for (int i = 0; i < m_input->size(); ++i)
		{
			// A GPU copy may be newer (masks are often written by GPU expressions).
			SharedImage* image = output ? output->get(i) : m_input->get(i);
			MemImage* source = image->syncMem() ? image->mem() : nullptr;
			std::unique_ptr<MemImage> copy;
			if (!output && source)
				copy = source->clone();
			MemImage* mem = output ? source : copy.get();
			auto* bytes = dynamic_cast<TypedImage<uint8_t>*>(mem);
			auto* floats = dynamic_cast<TypedImage<float>*>(mem);
			if (!bytes && !floats)
			{
				LOG_ERROR(kCategory, "Frame " << i << " has no CPU copy");
				setStatus(Failure);
				return;
			}
			const bool finished = bytes ? apply(*bytes, m_opSize, m_opMode, m_distance, step)
										: apply(*floats, m_opSize, m_opMode, m_distance, step);
			if (!finished)
			{
				setStatus(Cancelled);
				return;
			}
			if (output)
				image->setDirtyMem();
			else
				results.push_back(std::move(copy));
		}
		if (output)
			m_output = std::move(output);
		else
			for (int i = 0; i < m_input->size(); ++i)
			{
				SharedImage* image = m_input->get(i);
				std::memcpy(image->mem()->data(), results[size_t(i)]->data(), results[size_t(i)]->byteSize());
				image->setDirtyMem();
			}
		setStatus(Success);
	}

	OwningDataList MorphologicalOperationsAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
