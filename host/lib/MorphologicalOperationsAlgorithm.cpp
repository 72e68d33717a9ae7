#include "host/lib/MorphologicalOperationsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		const char* const category = "MorphologicalOperationsAlgorithm";

		cv::Mat boxElement(int size) { return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(size, size)); }

		/// One slice of a mask as an OpenCV matrix over the image's own memory.
		cv::Mat sliceView(TypedImage<uint8_t>& image, int z)
		{
			const ImageDescriptor& d = image.descriptor();
			return cv::Mat(d.height, d.width, CV_8UC1, image.pointer() + size_t(z) * d.width * d.height);
		}

		/// The same box along z: out(z) = max / min of in(z + k − size / 2), k = 0 … size − 1, over the
		/// slices that exist (the anchor convention of the in-slice element).
		void alongZ(TypedImage<uint8_t>& image, int size, bool dilate)
		{
			const ImageDescriptor& d = image.descriptor();
			const size_t sliceSize = size_t(d.width) * d.height;
			const int anchor = size / 2;
			std::vector<uint8_t> column(d.slices);
			uint8_t* data = image.pointer();
			for (size_t p = 0; p < sliceSize; ++p)
			{
				for (int z = 0; z < d.slices; ++z)
					column[z] = data[z * sliceSize + p];
				for (int z = 0; z < d.slices; ++z)
				{
					const int first = std::max(0, z - anchor);
					const int last = std::min(d.slices - 1, z - anchor + size - 1);
					uint8_t v = column[first];
					for (int k = first + 1; k <= last; ++k)
						v = dilate ? std::max(v, column[k]) : std::min(v, column[k]);
					data[z * sliceSize + p] = v;
				}
			}
		}

		void basic(TypedImage<uint8_t>& image, int size, bool dilate)
		{
			const cv::Mat element = boxElement(size);
			for (int z = 0; z < image.descriptor().slices; ++z)
			{
				cv::Mat slice = sliceView(image, z);
				if (dilate)
					cv::dilate(slice, slice, element);
				else
					cv::erode(slice, slice, element);
			}
			if (image.descriptor().slices > 1)
				alongZ(image, size, dilate);
		}

		void apply(TypedImage<uint8_t>& image, int size, int mode)
		{
			if (size == 1)
				return;
			if (image.descriptor().slices == 1)
			{
				static const int cvOps[] = {cv::MORPH_DILATE, cv::MORPH_ERODE, cv::MORPH_OPEN, cv::MORPH_CLOSE};
				cv::Mat slice = sliceView(image, 0);
				cv::morphologyEx(slice, slice, cvOps[mode], boxElement(size));
				return;
			}
			const bool dilateFirst = mode == MorphologicalOperationsAlgorithm::Dilation ||
									 mode == MorphologicalOperationsAlgorithm::Closing;
			basic(image, size, dilateFirst);
			if (mode == MorphologicalOperationsAlgorithm::Opening || mode == MorphologicalOperationsAlgorithm::Closing)
				basic(image, size, !dilateFirst);
		}
	}

	MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	MorphologicalOperationsAlgorithm::~MorphologicalOperationsAlgorithm() = default;

	bool MorphologicalOperationsAlgorithm::checkInput() const
	{
		if (!m_input)
		{
			LOG_ERROR(category, "No input set");
			return false;
		}
		if (m_opMode < Dilation || m_opMode > Closing)
		{
			LOG_ERROR(category, "Unknown operation mode " << m_opMode);
			return false;
		}
		if (m_opSize < 1)
		{
			LOG_ERROR(category, "Invalid operation size " << m_opSize);
			return false;
		}
		for (int i = 0; i < m_input->size(); ++i)
		{
			const ImageDescriptor& d = m_input->get(i)->descriptor();
			if (d.pixelType != PixelType::UByte || d.channels != 1)
			{
				LOG_ERROR(category, "Frame " << i << " is not an unsigned 8-bit single-channel mask");
				return false;
			}
		}
		return true;
	}

	void MorphologicalOperationsAlgorithm::compute()
	{
		setStatus(Running);
		m_output.reset();
		if (!checkInput())
		{
			setStatus(InvalidInput);
			return;
		}
		SharedImageSet* target = m_input;
		if (!m_inPlace)
		{
			m_output = m_input->clone();
			target = m_output.get();
		}
		for (int i = 0; i < target->size(); ++i)
		{
			SharedImage* image = target->get(i);
			// A GPU copy may be newer (masks are often written by GPU expressions).
			auto* typed = image->syncMem() ? dynamic_cast<TypedImage<uint8_t>*>(image->mem()) : nullptr;
			if (!typed)
			{
				LOG_ERROR(category, "Frame " << i << " has no CPU copy");
				m_output.reset();
				setStatus(Failure);
				return;
			}
			apply(*typed, m_opSize, m_opMode);
			image->setDirtyMem();
		}
		setStatus(Success);
	}

	OwningDataList MorphologicalOperationsAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
