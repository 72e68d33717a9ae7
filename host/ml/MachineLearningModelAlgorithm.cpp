/*
 * Applies a TorchScript model to each frame of an image set and collects the results in a new set.
 * compute() reads the configuration, checks and loads the model file, then hands the frames one by
 * one to a FrameRunner. The runner normalises the values, pads the frame, feeds it to the model as
 * one volume or in batches of slices, crops the output and converts it back to the frame's pixel
 * type. Failures along the way are thrown as RunError and become a log record and the Failure
 * status in compute().
 */
#include "host/ml/MachineLearningModelAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/PixelType.h"
#include "host/core/Platform.h"
#include "host/core/StoreRules.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/ModelArchive.h"
#include "host/ml/ModelConfiguration.h"
#include "host/ml/TorchScriptModel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace Ostrelan::ML
{
	namespace
	{
		/// A failure of the run, carrying the message of its record.
		struct RunError : std::runtime_error
		{
			using std::runtime_error::runtime_error;
		};

		// Smallest multiple not below n, for n >= 0 and multiple >= 1. With a multiple of 32, 100
		// gives 131 / 32 = 4 and so 128, while 128 gives 159 / 32 = 4 and stays 128.
		int64_t roundUp(int64_t n, int64_t multiple) { return (n + multiple - 1) / multiple * multiple; }

		std::string shapeText(const std::vector<int64_t>& shape)
		{
			std::ostringstream s;
			for (size_t i = 0; i < shape.size(); ++i)
				s << (i ? " x " : "") << shape[i];
			return shape.empty() ? "a scalar" : s.str();
		}

		std::vector<char> readModelFile(const std::string& path)
		{
			// With an error code the query reports trouble by returning false instead of throwing,
			// so it ends in the RunError below.
			std::error_code ec;
			if (!std::filesystem::is_regular_file(path, ec))
				throw RunError("the model file \"" + path + "\" does not exist or is not a file");
			std::ifstream file(path, std::ios::binary);
			if (!file)
				throw RunError("the model file \"" + path + "\" cannot be read");
			std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
			if (file.bad())
				throw RunError("the model file \"" + path + "\" cannot be read");
			return bytes;
		}

		/// Runs the model over one frame and returns the output frame.
		class FrameRunner
		{
		public:
			// Only references are kept, so the model and the configuration must outlive the
			// runner.
			FrameRunner(TorchScriptModel& model, const ModelConfiguration& config)
				: m_model(model)
				, m_config(config)
			{
			}

			std::shared_ptr<SharedImage> run(const SharedImage& frame, int index)
			{
				if (!frame.syncMem())
					throw RunError("frame " + std::to_string(index) + " cannot be brought to CPU memory");
				const std::shared_ptr<MemImage> mem = frame.sharedMem();
				const ImageDescriptor& d = mem->descriptor();
				m_index = index;
				m_w = d.width;
				m_h = d.height;
				m_d = std::max(d.slices, 1);
				m_c = d.channels;
				m_pw = roundUp(m_w, m_config.sizeMultiple);
				m_ph = roundUp(m_h, m_config.sizeMultiple);
				// Slices are separate batch entries in the slice layout, so depth is padded for
				// volumes only.
				m_pd = m_config.layout == ModelConfiguration::Layout::Volume ? roundUp(m_d, m_config.sizeMultiple) : m_d;
				// Marks that no block of this frame has run yet. The first block sets the channel
				// count and sizes m_result, so without this reset a frame would inherit both from
				// the one before.
				m_outChannels = -1;

				// The padded block becomes the model's input tensor and comes back at least as large: both are
				// refused before anything is allocated when the process cannot hold them (a large multiple pads
				// a small frame to gigabytes). In doubles: the product can pass 2^63.
				const bool volume = m_config.layout == ModelConfiguration::Layout::Volume;
				// The slice layout holds one batch at a time, so at most batchSize slices count
				// here.
				const double block = double(m_c) * double(volume ? m_pd : std::min<int64_t>(m_config.batchSize, m_d)) * double(m_ph) * double(m_pw);
				// The factor 2 stands for input plus output, taking the output to have as many
				// channels as the input. A 10 x 10 frame with one channel and a multiple of 4096
				// needs 2 * 4096 * 4096 * 4 = 134217728 bytes.
				const double bytes = 2.0 * block * double(sizeof(float));
				// An answer of 0 gives no limit to compare with, so the check is skipped.
				if (const std::uint64_t room = Platform::memoryAvailableToProcess(); room > 0 && bytes > double(room))
				{
					std::ostringstream text;
					text.precision(15);
					text << "frame " << index << " padded to a multiple of " << m_config.sizeMultiple << " is "
						 << shapeText(volume ? std::vector<int64_t>{m_pw, m_ph, m_pd} : std::vector<int64_t>{m_pw, m_ph}) << " pixels"
						 << "; the model's input and output would need " << bytes << " bytes, more than the " << room
						 << " bytes this process can obtain";
					throw RunError(text.str());
				}

				// The frame's original values, normalised for the model, channels interleaved as stored.
				std::vector<float> values(d.size());
				const bool known = dispatchPixelType(d.pixelType, [&](auto tag) {
					using T = decltype(tag);
					const T* p = static_cast<const TypedImage<T>*>(mem.get())->pointer();
					// Stored values are first mapped to original ones, then shifted and scaled:
					// with a shift of 100 and a scale of 0.01, an original value of 300 enters the
					// model as 2.
					for (size_t k = 0; k < values.size(); ++k)
						values[k] = float((d.storageToOriginal(double(p[k])) - m_config.inputShift) * m_config.inputScale);
				});
				if (!known)
					throw RunError("frame " + std::to_string(index) + " has a pixel type without CPU form");

				// A volume goes through in one piece. Otherwise 10 slices with a batch size of 4
				// run as [0, 4), [4, 8) and [8, 10); the batch size must be at least 1 for the
				// loop to advance.
				if (m_config.layout == ModelConfiguration::Layout::Volume)
					runBlock(values, 0, m_d);
				else
					for (int64_t z = 0; z < m_d; z += m_config.batchSize)
						runBlock(values, z, std::min<int64_t>(z + m_config.batchSize, m_d));

				// A NaN or infinite output is the model failing, whatever the pixel type would make of it.
				if (const auto bad = std::count_if(m_result.begin(), m_result.end(), [](float v) { return !std::isfinite(v); }); bad > 0)
					throw RunError("the model's output on frame " + std::to_string(index) + " holds " + std::to_string(bad) +
								   (bad == 1 ? " non-finite value" : " non-finite values") + " (NaN or infinite)");

				// Pixel type and value mapping stay those of the input; only the channel count
				// comes from the model.
				ImageDescriptor out = d;
				out.channels = int(m_outChannels);
				auto image = MemImage::create(out);
				// The same pixel type already passed the dispatch above, so the result is not
				// tested again.
				dispatchPixelType(out.pixelType, [&](auto tag) {
					using T = decltype(tag);
					T* p = static_cast<TypedImage<T>*>(image.get())->pointer();
					// Undoes the normalisation with the output pair: with a scale of 0.01 and a
					// shift of 100, a model value of 2 becomes 2 / 0.01 + 100 = 300 before it is
					// mapped to storage.
					for (size_t k = 0; k < m_result.size(); ++k)
						p[k] = ImageMath::storeValue<T>(out.originalToStorage(double(m_result[k]) / m_config.outputScale + m_config.outputShift));
				});
				auto result = std::make_shared<SharedImage>(std::move(image));
				result->setMatrixToWorld(frame.matrixToWorld());
				result->setModality(frame.modality());
				return result;
			}

		private:
			/// Runs slices [z0, z1) (the whole frame in the volume layout) and puts the output, cropped, into
			/// m_result.
			void runBlock(const std::vector<float>& values, int64_t z0, int64_t z1)
			{
				const bool volume = m_config.layout == ModelConfiguration::Layout::Volume;
				const int64_t depth = volume ? m_pd : z1 - z0;
				// Planar tensor: volume 1 × C × D × H × W, slices N × C × H × W; both are the same loops with the
				// slice index outside the channel index for slices and inside it for the volume.
				std::vector<float> tensor(size_t(m_c * depth * m_ph * m_pw));
				for (int64_t z = 0; z < depth; ++z)
				{
					// Padding repeats the last slice, row and column instead of adding zeros: a
					// width of 5 padded to 8 fills columns 5 to 7 from column 4. In the slice
					// layout z0 + z stays below m_d, so no slice is repeated.
					const int64_t sz = std::min(z0 + z, m_d - 1);
					for (int64_t c = 0; c < m_c; ++c)
					{
						// Channel 1, slice 2 is plane 1 * 4 + 2 = 6 in a volume of depth 4, but
						// plane 2 * 3 + 1 = 7 in a batch with 3 channels.
						float* plane = tensor.data() + (volume ? (c * depth + z) : (z * m_c + c)) * m_ph * m_pw;
						for (int64_t y = 0; y < m_ph; ++y)
						{
							const int64_t sy = std::min(y, m_h - 1);
							for (int64_t x = 0; x < m_pw; ++x)
							{
								const int64_t sx = std::min(x, m_w - 1);
								// The source is interleaved, with the channel running fastest: for
								// 2 channels and a width of 4, channel 1 at x 2, y 1 of slice 0 is
								// at 1 + 2 * (2 + 4 * 1) = 13.
								plane[y * m_pw + x] = values[size_t(c + m_c * (sx + m_w * (sy + m_h * sz)))];
							}
						}
					}
				}
				const std::vector<int64_t> shape =
					volume ? std::vector<int64_t>{1, m_c, depth, m_ph, m_pw} : std::vector<int64_t>{depth, m_c, m_ph, m_pw};

				std::vector<float> output;
				std::vector<int64_t> outShape;
				std::string error;
				if (!m_model.run(tensor.data(), shape, output, outShape, error))
					throw RunError("the model failed on frame " + std::to_string(m_index) + ": " + error);

				// The shape is checked before anything is read from the output.
				const bool fits = outShape.size() == shape.size() && outShape[0] == shape[0] && outShape[1] >= 1 &&
								  std::equal(outShape.begin() + 2, outShape.end(), shape.begin() + 2) &&
								  (m_outChannels < 0 || outShape[1] == m_outChannels);
				if (!fits)
					throw RunError("the model's output on frame " + std::to_string(m_index) + " is " + shapeText(outShape) +
								   " for an input of " + shapeText(shape) + " (the output must keep every size but the channels)");
				if (m_outChannels < 0)
				{
					m_outChannels = outShape[1];
					// Sized for the whole unpadded frame, not just this block; each later block
					// fills in its own slices.
					m_result.assign(size_t(m_outChannels * m_w * m_h * m_d), 0.0f);
				}
				const int64_t oc = m_outChannels;
				// The loops run over the original sizes, while the plane offsets use the padded
				// ones; this is what crops the padding away.
				for (int64_t z = 0; z < (volume ? m_d : depth); ++z)
					for (int64_t c = 0; c < oc; ++c)
					{
						const float* plane = output.data() + (volume ? (c * depth + z) : (z * oc + c)) * m_ph * m_pw;
						for (int64_t y = 0; y < m_h; ++y)
							for (int64_t x = 0; x < m_w; ++x)
								m_result[size_t(c + oc * (x + m_w * (y + m_h * (z0 + z))))] = plane[y * m_pw + x];
					}
			}

			TorchScriptModel& m_model;
			const ModelConfiguration& m_config;
			// Serves only to name the frame in error messages.
			int m_index = 0;
			// Width, height, slices and channels of the current frame, in 64 bits so that their
			// products do not overflow an int.
			int64_t m_w = 0, m_h = 0, m_d = 0, m_c = 0;
			// The same width, height and depth after padding.
			int64_t m_pw = 0, m_ph = 0, m_pd = 0;
			int64_t m_outChannels = -1;
			// Output of the current frame: cropped, channels interleaved, still in the model's
			// value range.
			std::vector<float> m_result;
		};
	}

	MachineLearningModelAlgorithm::MachineLearningModelAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	MachineLearningModelAlgorithm::~MachineLearningModelAlgorithm() = default;

	bool MachineLearningModelAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		// A null `algorithm` turns the call into a mere test of whether the data fits.
		if (data.size() != 1)
			return false;
		SharedImageSet* input = data.getImage();
		if (!input || input->empty())
			return false;
		if (algorithm)
			*algorithm = new MachineLearningModelAlgorithm(input);
		return true;
	}

	void MachineLearningModelAlgorithm::compute()
	{
		setStatus(Running);
		// Dropped at the start, so a failed or cancelled run does not leave the result of an
		// earlier one.
		m_output.reset();
		try
		{
			std::string error;
			const std::optional<ModelConfiguration> config = ModelConfiguration::read(configPath.value(), error);
			if (!config)
				throw RunError(error);
			const std::vector<char> archive = readModelFile(config->modelFile);
			if (!checkModelArchive(archive, error))
				throw RunError("the model file \"" + config->modelFile + "\" is not an intact TorchScript archive: " + error);
			// The engine reads the bytes that were checked, not the file again.
			const std::unique_ptr<TorchScriptModel> model = TorchScriptModel::load(archive, error);
			if (!model)
				throw RunError("the model file \"" + config->modelFile + "\" cannot be loaded: " + error);

			Progress::Task task(progress(), m_input->size(), "Applying machine learning model");
			FrameRunner runner(*model, *config);
			// Kept local until every frame is done, so cancelling or failing midway discards the
			// partial set.
			auto output = std::make_unique<SharedImageSet>();
			for (int i = 0; i < m_input->size(); ++i)
			{
				// Cancelling takes effect between frames; a model run already under way is
				// finished first.
				if (progress() && progress()->wasCanceled(&task))
				{
					setStatus(Cancelled);
					return;
				}
				output->add(runner.run(*m_input->get(i), i));
				task.setSteps(i + 1, m_input->size());
			}
			output->setModality(m_input->modality());
			m_output = std::move(output);
			// The output and status are in place before the signal, so its receivers find the
			// finished result.
			setStatus(Success);
			signalOutputChanged.emitSignal();
		}
		catch (const RunError& e)
		{
			LOG_ERROR(kLogCategory, e.what());
			setStatus(Failure);
		}
		catch (const std::exception& e)
		{
			// Reached by exceptions other than RunError, such as a failed allocation; RunError
			// derives from std::exception and so has to be caught first.
			LOG_ERROR(kLogCategory, "running the model failed: " << e.what());
			setStatus(Failure);
		}
		catch (...)
		{
			LOG_ERROR(kLogCategory, "running the model failed");
			setStatus(Failure);
		}
	}

	OwningDataList MachineLearningModelAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}

	void registerAlgorithms()
	{
		// If some factory already offers the algorithm, nothing is added, which avoids a duplicate
		// entry.
		for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
			if (factory->algorithmDescriptor("ML.MachineLearningModel"))
				return;
		auto factory = std::make_unique<AlgorithmFactory>("ML", true);
		factory->registerAlgorithm<MachineLearningModelAlgorithm>(MachineLearningModelAlgorithm::kId, MachineLearningModelAlgorithm::kMenuPath);
		FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
	}
}
