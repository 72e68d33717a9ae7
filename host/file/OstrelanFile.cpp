#include "host/file/OstrelanFile.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/TemporaryFile.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/file/OstrelanFilePlugin.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Ostrelan
{
	/// What a load collected; handed out only when the whole file was read and checked.
	struct OstrelanFileContent
	{
		struct Group
		{
			std::unique_ptr<Properties> properties;
			std::vector<std::pair<uint32_t, int>> items;
		};
		std::map<uint32_t, std::unique_ptr<Data>> objects;	// by number
		std::map<uint32_t, Group> groups;					// by id
		std::set<uint32_t> dataNumbers;						// of every data block, read or skipped
	};

	namespace
	{
		const char* const category = "OstrelanFile";
		const char magic[8] = {'O', 'S', 'T', 'R', 'L', 'N', 'F', '1'};

		// Host block types live in a range that plug-in block types (small numbers) do not reach.
		constexpr uint32_t imageSetBlock = 0x4F530001;
		constexpr uint32_t groupBlock = 0x4F530002;

		constexpr size_t headerSize = 16;
		// Version 1 framed a block by type, number, length and a payload checksum; version 2 adds a
		// checksum of those header fields and ends the file with a trailer.
		constexpr size_t blockHeaderSizeV1 = 20;
		constexpr size_t blockHeaderSize = 24;
		const char trailerMagic[8] = {'O', 'S', 'T', 'R', 'L', 'E', 'N', 'D'};
		constexpr size_t trailerSize = 16;
		// Sanity limits for sizes read from a file, checked before anything is allocated.
		constexpr int64_t maxDimension = 1 << 20;
		constexpr int64_t maxChannels = 1024;
		constexpr uint32_t maxCount = 1u << 24;

		struct PluginRegistry
		{
			std::mutex mutex;
			std::vector<std::unique_ptr<OstrelanFilePlugin>> plugins;
		};

		PluginRegistry& pluginRegistry()
		{
			// Never destroyed, for the same reason as the host's factory registry: handlers are withdrawn
			// by plug-in objects whose destructors may run during static destruction.
			static PluginRegistry* registry = new PluginRegistry();
			return *registry;
		}

		/// Appends little-endian values to a byte string.
		class Writer
		{
		public:
			template <typename T>
			void put(T v)
			{
				static_assert(std::is_arithmetic_v<T>);
				char bytes[sizeof(T)];
				std::memcpy(bytes, &v, sizeof(T));	// the supported platforms are little-endian
				m_out.append(bytes, sizeof(T));
			}
			void putString(const std::string& s)
			{
				put<uint32_t>(uint32_t(s.size()));
				m_out.append(s);
			}
			void putBytes(const void* p, size_t n) { m_out.append(static_cast<const char*>(p), n); }
			void putMatrix(const Eigen::Matrix4d& m)
			{
				for (int i = 0; i < 16; ++i)
					put<double>(m.data()[i]);
			}
			std::string& bytes() { return m_out; }

		private:
			std::string m_out;
		};

		/// Reads little-endian values from a byte range; every read is checked against what is left.
		class Reader
		{
		public:
			Reader(const char* data, size_t size)
				: m_data(data)
				, m_size(size)
			{
			}
			template <typename T>
			T get()
			{
				T v{};
				if (!need(sizeof(T)))
					return v;
				std::memcpy(&v, m_data + m_pos, sizeof(T));
				m_pos += sizeof(T);
				return v;
			}
			std::string getString()
			{
				uint32_t n = get<uint32_t>();
				if (!need(n))
					return {};
				std::string s(m_data + m_pos, n);
				m_pos += n;
				return s;
			}
			const char* getBytes(size_t n)
			{
				if (!need(n))
					return nullptr;
				const char* p = m_data + m_pos;
				m_pos += n;
				return p;
			}
			Eigen::Matrix4d getMatrix()
			{
				Eigen::Matrix4d m;
				for (int i = 0; i < 16; ++i)
					m.data()[i] = get<double>();
				return m;
			}
			bool ok() const { return m_ok; }
			size_t remaining() const { return m_size - m_pos; }
			bool atEnd() const { return m_pos == m_size; }

		private:
			bool need(size_t n)
			{
				if (!m_ok || n > m_size - m_pos)
				{
					m_ok = false;
					return false;
				}
				return true;
			}
			const char* m_data;
			size_t m_size;
			size_t m_pos = 0;
			bool m_ok = true;
		};

		/// CRC-32 (zlib) over any number of pieces.
		class Crc
		{
		public:
			void add(const char* data, size_t size)
			{
				size_t pos = 0;
				while (pos < size)
				{
					const uInt n = uInt(std::min<size_t>(size - pos, 1u << 30));
					m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(data + pos), n);
					pos += n;
				}
			}
			void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }
			uint32_t value() const { return uint32_t(m_crc); }

		private:
			uLong m_crc = crc32(0L, Z_NULL, 0);
		};

		uint32_t checksum(const std::string& bytes)
		{
			Crc crc;
			crc.add(bytes);
			return crc.value();
		}

		/// The text form of a settings tree; a tree that its reader would refuse stops the save.
		std::string propertiesText(const Properties& p)
		{
			std::string text = PropertiesIO::saveToString(p, 0, "");
			if (text.empty())
				throw std::runtime_error("the settings tree \"" + p.name() + "\" cannot be stored (see the log)");
			return text;
		}

		void writeComponents(Writer& w, const DataComponentList& list)
		{
			w.put<uint32_t>(uint32_t(list.size()));
			for (DataComponentBase* c : list.all())
			{
				Properties p("Component");
				c->configuration(&p);
				w.putString(c->id());
				w.putString(propertiesText(p));
			}
		}

		/// Re-creates components by id through the factory. An id that no component registered is skipped
		/// with a warning: the data itself is still sound without it.
		bool readComponents(Reader& r, DataComponentList& list, std::string& error)
		{
			uint32_t n = r.get<uint32_t>();
			// Each component takes at least its two length fields.
			if (!r.ok() || n > maxCount || n > r.remaining() / 8)
			{
				error = "invalid component count";
				return false;
			}
			for (uint32_t i = 0; i < n; ++i)
			{
				std::string id = r.getString();
				std::string text = r.getString();
				if (!r.ok())
				{
					error = "truncated component list";
					return false;
				}
				auto component = DataComponentFactory::get().create(id);
				if (!component)
				{
					LOG_WARN(category, "Skipping data component of unknown id '" << id << "'");
					continue;
				}
				auto p = PropertiesIO::loadFromString(text, 0);
				if (!p)
				{
					error = "unreadable settings of data component '" + id + "'";
					return false;
				}
				component->configure(p.get());
				list.addBase(std::move(component));
			}
			return true;
		}

		/// Hands the payload of an image-set block to emit piece by piece, the pixels of each image straight
		/// from its CPU copy, so that the block is never held whole. Called twice by a save (once for the
		/// block's length and checksum, once to write it), it emits the same bytes both times.
		void imageSetPayload(const SharedImageSet& set, const std::function<void(const char*, size_t)>& emit)
		{
			Writer w;
			w.putString(set.name());
			w.put<int32_t>(int32_t(set.Data::modality()));
			w.put<int32_t>(set.modalityOverride() ? int32_t(*set.modalityOverride()) : -1);
			w.putString(propertiesText(set.properties()));
			Selection sel = set.selection();
			w.put<uint32_t>(uint32_t(sel.size()));
			for (int i : sel.selectedIndices())
				w.put<int32_t>(i);
			w.put<int32_t>(sel.focus());
			writeComponents(w, set.components());

			w.put<uint32_t>(uint32_t(set.size()));
			for (int i = 0; i < set.size(); ++i)
			{
				SharedImage* img = set.get(i);
				const ImageDescriptor& d = img->descriptor();
				w.put<int32_t>(int32_t(d.pixelType));
				w.put<int32_t>(d.width);
				w.put<int32_t>(d.height);
				w.put<int32_t>(d.slices);
				w.put<int32_t>(d.channels);
				w.put<double>(d.shift);
				w.put<double>(d.scale);
				for (int k = 0; k < 3; ++k)
					w.put<double>(d.spacing[k]);
				w.put<uint8_t>(d.isMetric ? 1 : 0);
				w.putMatrix(img->matrixToWorld());
				w.put<double>(set.timestamp(i));
				writeComponents(w, set.elementwiseComponents().element(i));
				// An image that lives on the GPU only is read back for the save and left as it was, so that a
				// save holds at most one such frame on the CPU.
				const bool gpuOnly = !img->hasMem() && img->hasGl();
				MemImage* mem = img->mem();	  // brings the CPU copy up to date with a newer GPU copy
				const size_t bytes = mem ? d.pixelCount() * d.channels * pixelTypeSize(d.pixelType) : 0;
				w.put<uint64_t>(bytes);
				emit(w.bytes().data(), w.bytes().size());
				w.bytes().clear();
				if (mem)
					emit(static_cast<const char*>(mem->data()), bytes);
				if (gpuOnly && mem)
					img->makeExclusive(Image::OpenGL);
			}
			emit(w.bytes().data(), w.bytes().size());
		}

		bool isKnownModality(int32_t m)
		{
			return m == Data::AnyModality || m == Data::XRay || m == Data::CT || m == Data::LabelMap;
		}

		/// Checked product of the dimensions; 0 when a factor is out of range.
		uint64_t checkedValueCount(int64_t w, int64_t h, int64_t s, int64_t c)
		{
			if (w < 1 || h < 1 || s < 1 || c < 1 || w > maxDimension || h > maxDimension || s > maxDimension ||
				c > maxChannels)
				return 0;
			unsigned __int128 n = (unsigned __int128)w * h * s * c;
			if (n > std::numeric_limits<uint64_t>::max() / 8)
				return 0;
			return uint64_t(n);
		}

		bool readImageSet(Reader& r, SharedImageSet& set, std::string& error)
		{
			std::string name = r.getString();
			int32_t modality = r.get<int32_t>();
			int32_t modalityOverride = r.get<int32_t>();
			std::string propertiesTextValue = r.getString();
			uint32_t numSelected = r.get<uint32_t>();
			// Each index takes four bytes: a count that the rest of the payload cannot hold is refused before
			// any index is read.
			if (!r.ok() || numSelected > maxCount || numSelected > r.remaining() / sizeof(int32_t))
			{
				error = "damaged image-set header";
				return false;
			}
			std::vector<int> selected;
			selected.reserve(numSelected);
			for (uint32_t i = 0; i < numSelected; ++i)
				selected.push_back(r.get<int32_t>());
			int32_t focus = r.get<int32_t>();
			if (!r.ok())
			{
				error = "damaged selection";
				return false;
			}
			if (!isKnownModality(modality) || (modalityOverride != -1 && !isKnownModality(modalityOverride)))
			{
				error = "invalid modality " + std::to_string(modality) + " / " + std::to_string(modalityOverride);
				return false;
			}
			auto properties = PropertiesIO::loadFromString(propertiesTextValue, 0);
			if (!properties)
			{
				error = "unreadable image-set properties";
				return false;
			}
			DataComponentList components;
			if (!readComponents(r, components, error))
				return false;

			uint32_t frames = r.get<uint32_t>();
			if (!r.ok() || frames > maxCount)
			{
				error = "invalid frame count";
				return false;
			}
			struct Frame
			{
				std::unique_ptr<MemImage> mem;
				Eigen::Matrix4d matrixToWorld;
				double timestamp;
				DataComponentList components;
			};
			std::vector<Frame> loaded;
			for (uint32_t f = 0; f < frames; ++f)
			{
				int32_t type = r.get<int32_t>();
				int32_t w = r.get<int32_t>(), h = r.get<int32_t>(), s = r.get<int32_t>(), c = r.get<int32_t>();
				double shift = r.get<double>(), scale = r.get<double>();
				Eigen::Vector3d spacing;
				for (int k = 0; k < 3; ++k)
					spacing[k] = r.get<double>();
				bool metric = r.get<uint8_t>() != 0;
				Eigen::Matrix4d m = r.getMatrix();
				double timestamp = r.get<double>();
				if (!r.ok())
				{
					error = "truncated frame header";
					return false;
				}
				if (!isValidPixelType(type))
				{
					error = "invalid pixel type " + std::to_string(type);
					return false;
				}
				uint64_t values = checkedValueCount(w, h, s, c);
				if (values == 0)
				{
					error = "invalid image dimensions";
					return false;
				}
				if (!(scale != 0.0 && std::isfinite(scale) && std::isfinite(shift)))
				{
					error = "invalid value mapping";
					return false;
				}
				if (!(spacing.allFinite() && (spacing.array() > 0.0).all()))
				{
					std::ostringstream text;
					text << "invalid spacing (" << spacing.x() << ", " << spacing.y() << ", " << spacing.z()
						 << "); every axis needs a finite positive spacing";
					error = text.str();
					return false;
				}
				Frame frame;
				if (!readComponents(r, frame.components, error))
					return false;
				uint64_t bytes = r.get<uint64_t>();
				const uint64_t expected = values * pixelTypeSize(PixelType(type));
				if (!r.ok() || bytes != expected || bytes > r.remaining())
				{
					error = "pixel data size does not fit the image or the file";
					return false;
				}
				ImageDescriptor d(PixelType(type), w, h, s, c);
				d.shift = shift;
				d.scale = scale;
				d.setSpacing(spacing, metric);
				frame.mem = MemImage::create(d);
				if (!frame.mem)
				{
					error = "cannot create an image of pixel type " + std::to_string(type);
					return false;
				}
				std::memcpy(frame.mem->data(), r.getBytes(bytes), bytes);
				frame.matrixToWorld = m;
				frame.timestamp = timestamp;
				loaded.push_back(std::move(frame));
			}
			if (!r.atEnd())
			{
				error = "unexpected bytes after the image set";
				return false;
			}

			// Everything was read and checked: now fill the set.
			set.setName(name);
			set.setModality(Data::Modality(modality));
			set.setModalityOverride(modalityOverride < 0 ? std::nullopt : std::optional<Data::Modality>(Data::Modality(modalityOverride)));
			set.properties() = *properties;
			for (size_t f = 0; f < loaded.size(); ++f)
			{
				auto shared = std::make_shared<SharedImage>(std::move(loaded[f].mem));
				shared->setMatrixToWorld(loaded[f].matrixToWorld);
				set.add(shared);
				if (!std::isnan(loaded[f].timestamp))
					set.setTimestamp(loaded[f].timestamp, int(f));
				for (DataComponentBase* c : loaded[f].components.all())
					set.mutableComponents(int(f)).addBase(c->clone());
			}
			// A plug-in block that created the object has already filled the components it owns (with
			// more than their settings text carries); the image-set block adds only the others.
			for (DataComponentBase* c : components.all())
			{
				const auto existing = set.components().all();
				const bool present = std::any_of(existing.begin(), existing.end(),
												 [&](const DataComponentBase* e) { return e->id() == c->id(); });
				if (!present)
					set.components().addBase(c->clone());
			}
			Selection sel;
			for (int i : selected)
				if (i >= 0 && i < set.size())
					sel.setSelected(i, true);
			sel.setFocus(focus);
			set.setSelection(sel);
			return true;
		}

		struct BlockHeader
		{
			uint32_t type;
			uint32_t number;
			uint64_t length;
			uint32_t crc;
		};

		struct Trailer
		{
			uint32_t blocks = 0;
			uint32_t crc = 0;
		};

		/// The trailer of a version-2 file: false when the file does not end with one.
		bool readTrailer(std::ifstream& file, uint64_t fileSize, Trailer& trailer)
		{
			if (fileSize < headerSize + trailerSize)
				return false;
			char bytes[trailerSize];
			file.seekg(std::streamoff(fileSize - trailerSize), std::ios::beg);
			if (!file.read(bytes, trailerSize) || std::memcmp(bytes, trailerMagic, sizeof(trailerMagic)) != 0)
				return false;
			Reader r(bytes + sizeof(trailerMagic), trailerSize - sizeof(trailerMagic));
			trailer.blocks = r.get<uint32_t>();
			trailer.crc = r.get<uint32_t>();
			return true;
		}

		/// Reads a file front to back and keeps the checksum of every byte it passed.
		class FileCursor
		{
		public:
			explicit FileCursor(std::ifstream& file)
				: m_file(file)
			{
			}
			bool read(char* out, size_t n)
			{
				if (!m_file.read(out, std::streamsize(n)))
					return false;
				m_crc.add(out, n);
				m_pos += n;
				return true;
			}
			bool read(std::string& out, uint64_t n)
			{
				out.assign(size_t(n), '\0');
				return read(out.data(), size_t(n));
			}
			/// Passes n bytes; with keepChecksum they are read in pieces for the whole-file checksum.
			bool skip(uint64_t n, bool keepChecksum)
			{
				if (!keepChecksum)
				{
					m_file.seekg(std::streamoff(n), std::ios::cur);
					m_pos += n;
					return bool(m_file);
				}
				std::string piece;
				while (n > 0)
				{
					const uint64_t k = std::min<uint64_t>(n, 1u << 20);
					if (!read(piece, k))
						return false;
					n -= k;
				}
				return true;
			}
			uint64_t position() const { return m_pos; }
			uint32_t checksum() const { return m_crc.value(); }

		private:
			std::ifstream& m_file;
			Crc m_crc;
			uint64_t m_pos = 0;
		};

		std::string readGroupBlock(const std::string& payload, OstrelanFileContent::Group& group)
		{
			Reader gr(payload.data(), payload.size());
			group.properties = PropertiesIO::loadFromString(gr.getString(), 0);
			const uint32_t n = gr.get<uint32_t>();
			// Eight bytes per item: a count beyond the payload is refused before the items are read.
			if (!gr.ok() || !group.properties || n > maxCount || n > gr.remaining() / 8)
				return "damaged group block";
			group.items.clear();
			for (uint32_t i = 0; i < n; ++i)
			{
				const uint32_t number = gr.get<uint32_t>();
				const int32_t usage = gr.get<int32_t>();
				group.items.emplace_back(number, usage);
			}
			if (!gr.ok() || !gr.atEnd())
				return "damaged group block";
			return {};
		}

		/// An image-set block fills (or creates) its object; any other data block is offered to the
		/// handlers, and the first that creates an object for it reads it.
		std::string readDataBlock(const BlockHeader& h, const std::string& payload, OstrelanFileContent& content,
								  const std::string& fileName)
		{
			if (h.type == imageSetBlock)
			{
				auto& object = content.objects[h.number];
				if (!object)
					object = std::make_unique<SharedImageSet>();
				auto set = dynamic_cast<SharedImageSet*>(object.get());
				if (!set || set->size() > 0)
					return "image-set block " + std::to_string(h.number) + " does not fit its data object";
				Reader ir(payload.data(), payload.size());
				std::string error;
				readImageSet(ir, *set, error);
				return error;
			}
			for (OstrelanFilePlugin* plugin : OstrelanFile::plugins())
			{
				auto object = plugin->createData(h.type, h.number);
				if (!object)
					continue;
				if (content.objects.count(h.number))
					return "two blocks create data object " + std::to_string(h.number);
				std::istringstream in(payload, std::ios::binary);
				plugin->setBlockType(h.type);
				plugin->beginBlockRead(in);
				const bool read = plugin->readData(h.number, object.get(), in);
				plugin->endBlockRead(in);
				if (!read)
					return "the handler of block type " + std::to_string(h.type) + " could not read data object " +
						   std::to_string(h.number);
				plugin->applyFlipToEnsureConsistency(object.get());
				content.objects[h.number] = std::move(object);
				return {};
			}
			LOG_WARN(category, "Skipping block of unknown type " << h.type << " in '" << fileName << "'");
			return {};
		}
	}

	OstrelanFile::OstrelanFile(std::string fileName, Progress* progress)
		: m_fileName(std::move(fileName))
		, m_progress(progress)
	{
	}

	OstrelanFile::~OstrelanFile() = default;

	void OstrelanFile::addPlugin(std::unique_ptr<OstrelanFilePlugin> plugin)
	{
		if (!plugin)
			return;
		std::lock_guard<std::mutex> lock(pluginRegistry().mutex);
		pluginRegistry().plugins.push_back(std::move(plugin));
	}

	bool OstrelanFile::removePlugin(const OstrelanFilePlugin* plugin)
	{
		std::lock_guard<std::mutex> lock(pluginRegistry().mutex);
		auto& list = pluginRegistry().plugins;
		auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == plugin; });
		if (it == list.end())
			return false;
		list.erase(it);
		return true;
	}

	std::vector<OstrelanFilePlugin*> OstrelanFile::plugins()
	{
		std::lock_guard<std::mutex> lock(pluginRegistry().mutex);
		std::vector<OstrelanFilePlugin*> result;
		for (auto& p : pluginRegistry().plugins)
			result.push_back(p.get());
		return result;
	}

	void OstrelanFile::addGroup(OstrelanFileGroup* group)
	{
		if (group)
			m_groups.push_back(group);
	}

	bool OstrelanFile::fail(const std::string& message)
	{
		m_error = message;
		LOG_ERROR(category, "Cannot read or write '" << m_fileName << "': " << message);
		return false;
	}

	bool OstrelanFile::save(const std::vector<const Data*>& data)
	{
		m_error.clear();
		// Written beside the target under a name of this save alone and renamed, so that a failed write
		// never destroys an existing file and two saves to one name never mix; whatever stops the write (a
		// full disk, memory running out while the blocks are encoded) removes the temporary and leaves the
		// reason.
		Filesystem::TemporaryFile temporary(m_fileName);
		if (!temporary.valid())
			return fail(std::string("cannot open the file for writing: ") + std::strerror(errno));
		try
		{
			std::ofstream file(temporary.path(), std::ios::binary | std::ios::trunc);
			if (!file)
				return fail("cannot open the file for writing");
			// The blocks are encoded straight into the file, an image set frame by frame: a save holds no
			// copy of the pixels.
			const bool encoded = encode(data, file);
			file.close();
			if (!encoded)
				return false;
			if (!file)
				return fail("writing failed");
		}
		catch (const std::bad_alloc&)
		{
			return fail("there is not enough memory to write it");
		}
		catch (const std::exception& e)
		{
			return fail(e.what());
		}
		if (!temporary.commit())
			return fail("cannot replace the file");
		return true;
	}

	bool OstrelanFile::encode(const std::vector<const Data*>& data, std::ostream& file)
	{
		// Everything written passes the whole-file checksum of the trailer.
		Crc whole;
		const auto put = [&](const char* bytes, size_t size) {
			whole.add(bytes, size);
			file.write(bytes, std::streamsize(size));
		};
		put(magic, sizeof(magic));
		Writer header;
		header.put<uint32_t>(version);
		header.put<uint32_t>(0);
		put(header.bytes().data(), header.bytes().size());

		uint32_t blockCount = 0;
		// A block's header holds its payload's length and checksum: emitPayload hands the payload over in
		// pieces and is called twice, once to measure it and once to write it.
		const auto writeStreamedBlock = [&](uint32_t type, uint32_t number, const std::function<void(const std::function<void(const char*, size_t)>&)>& emitPayload) {
			Crc crc;
			uint64_t size = 0;
			emitPayload([&](const char* bytes, size_t n) {
				crc.add(bytes, n);
				size += n;
			});
			Writer h;
			h.put<uint32_t>(type);
			h.put<uint32_t>(number);
			h.put<uint64_t>(size);
			h.put<uint32_t>(crc.value());
			h.put<uint32_t>(checksum(h.bytes()));
			put(h.bytes().data(), h.bytes().size());
			emitPayload(put);
			++blockCount;
		};
		const auto writeBlock = [&](uint32_t type, uint32_t number, const std::string& payload) {
			writeStreamedBlock(type, number, [&](const std::function<void(const char*, size_t)>& emit) { emit(payload.data(), payload.size()); });
		};

		Progress::Task task(m_progress, int(data.size()), "Saving " + m_fileName);
		std::map<const Data*, uint32_t> numbers;
		for (size_t i = 0; i < data.size(); ++i)
		{
			const Data* d = data[i];
			if (!d)
				return fail("a data object to save is null");
			const uint32_t number = uint32_t(i + 1);
			numbers[d] = number;
			bool written = false;
			for (OstrelanFilePlugin* plugin : plugins())
			{
				uint32_t type = plugin->dataBlockType(d);
				if (type == 0)
					continue;
				if (type == imageSetBlock || type == groupBlock)
					return fail("a plug-in uses a block type reserved by the host");
				std::ostringstream payload(std::ios::binary);
				plugin->setBlockType(type);
				plugin->beginBlockWrite(payload);
				plugin->writeData(d, payload);
				plugin->endBlockWrite(payload);
				if (!payload)
					return fail("a plug-in failed to write its block");
				writeBlock(type, number, payload.str());
				written = true;
				break;
			}
			if (auto set = dynamic_cast<const SharedImageSet*>(d))
				writeStreamedBlock(imageSetBlock, number, [set](const std::function<void(const char*, size_t)>& emit) { imageSetPayload(*set, emit); });
			else if (!written)
				return fail("no handler can store data object '" + d->name() + "'");
			if (!file)
				return fail("writing failed");
			task.incrementStep();
		}

		for (OstrelanFileGroup* g : m_groups)
		{
			Writer w;
			w.putString(propertiesText(g->properties()));
			auto items = g->data();
			w.put<uint32_t>(uint32_t(items.size()));
			for (Data* d : items)
			{
				auto it = numbers.find(d);
				if (it == numbers.end())
					return fail("group " + std::to_string(g->id()) + " refers to data that is not saved");
				w.put<uint32_t>(it->second);
				w.put<int32_t>(g->usage(d));
			}
			writeBlock(groupBlock, g->id(), w.bytes());
		}

		// The trailer: a file cut anywhere, even at a block boundary, lacks it or fails its checks.
		{
			Writer t;
			t.putBytes(trailerMagic, sizeof(trailerMagic));
			t.put<uint32_t>(blockCount);
			t.put<uint32_t>(whole.value());
			file.write(t.bytes().data(), std::streamsize(t.bytes().size()));
		}
		return bool(file);
	}

	bool OstrelanFile::load(DataList& data, int maxItems)
	{
		return readBlocks(false, &data, maxItems);
	}

	bool OstrelanFile::loadMetaInfo()
	{
		return readBlocks(true, nullptr, -1);
	}

	bool OstrelanFile::readBlocks(bool metaOnly, DataList* data, int maxItems)
	{
		m_error.clear();
		std::ifstream file(m_fileName, std::ios::binary);
		if (!file)
			return fail("the file does not exist or cannot be opened");
		file.seekg(0, std::ios::end);
		const uint64_t fileSize = uint64_t(file.tellg());
		file.seekg(0, std::ios::beg);
		if (fileSize < headerSize)
			return fail("the file is too short to be a native data file");
		FileCursor cursor(file);
		char head[headerSize];
		cursor.read(head, headerSize);
		if (std::memcmp(head, magic, sizeof(magic)) != 0)
			return fail("not a native data file (wrong magic text)");
		Reader hr(head + 8, 8);
		const uint32_t fileVersion = hr.get<uint32_t>();
		const uint32_t flags = hr.get<uint32_t>();
		if (fileVersion == 0 || fileVersion > version)
			return fail("unsupported file version " + std::to_string(fileVersion));
		if (flags != 0)
			return fail("the file header sets flags " + std::to_string(flags) + " that this version does not know");

		// Version 1 files have neither header checksums nor a trailer; they are read as they were written.
		const bool framed = fileVersion >= 2;
		uint64_t end = fileSize;
		Trailer trailer;
		if (framed)
		{
			if (!readTrailer(file, fileSize, trailer))
				return fail("the file has no trailer: it is truncated or damaged");
			end = fileSize - trailerSize;
			file.seekg(std::streamoff(headerSize), std::ios::beg);
		}
		const size_t blockHeaderBytes = framed ? blockHeaderSize : blockHeaderSizeV1;

		OstrelanFileContent content;
		uint32_t blocks = 0;
		Progress::Task task(m_progress, 100, "Loading " + m_fileName);
		while (cursor.position() < end)
		{
			const uint64_t at = cursor.position();
			if (end - at < blockHeaderBytes)
				return fail("truncated block header at byte " + std::to_string(at));
			char bh[blockHeaderSize];
			if (!cursor.read(bh, blockHeaderBytes))
				return fail("reading failed");
			Reader r(bh, blockHeaderBytes);
			BlockHeader h{r.get<uint32_t>(), r.get<uint32_t>(), r.get<uint64_t>(), r.get<uint32_t>()};
			if (framed && r.get<uint32_t>() != checksum(std::string(bh, blockHeaderSizeV1)))
				return fail("the block header at byte " + std::to_string(at) + " is damaged (checksum mismatch)");
			if (h.length > end - cursor.position())
				return fail("a block is longer than the rest of the file (byte " + std::to_string(cursor.position()) + ")");
			++blocks;
			if (h.type != groupBlock)
			{
				if (h.number == 0)
					return fail("a data block has no number");
				content.dataNumbers.insert(h.number);
			}
			if (metaOnly && h.type != groupBlock)
			{
				// Skipped, but still part of the whole-file checksum.
				if (!cursor.skip(h.length, framed))
					return fail("reading failed");
				continue;
			}
			std::string payload;
			if (!cursor.read(payload, h.length))
				return fail("reading failed");
			if (checksum(payload) != h.crc)
				return fail("a block is damaged (checksum mismatch)");
			if (task.wasCanceled())
				return fail("loading was cancelled");
			task.setCurrentStep(int(100.0 * double(cursor.position()) / double(fileSize)));
			const std::string error = h.type == groupBlock ? readGroupBlock(payload, content.groups[h.number])
														   : readDataBlock(h, payload, content, m_fileName);
			if (!error.empty())
				return fail(error);
		}
		if (framed && blocks != trailer.blocks)
			return fail("the trailer counts " + std::to_string(trailer.blocks) + " blocks, the file holds " + std::to_string(blocks));
		if (framed && cursor.checksum() != trailer.crc)
			return fail("the file is damaged (whole-file checksum mismatch)");
		for (const auto& [id, group] : content.groups)
			for (const auto& item : group.items)
				if (!content.dataNumbers.count(item.first))
					return fail("group " + std::to_string(id) + " names data object " + std::to_string(item.first) +
								", which the file does not hold");
		handOut(content, data, maxItems);
		return true;
	}

	void OstrelanFile::handOut(OstrelanFileContent& content, DataList* data, int maxItems)
	{
		std::map<uint32_t, Data*> byNumber;
		if (data)
		{
			int taken = 0;
			for (auto& [number, object] : content.objects)
			{
				if (maxItems >= 0 && taken >= maxItems)
					break;
				byNumber[number] = object.get();
				data->add(object.release());
				++taken;
			}
		}
		// Items of objects that were not handed out (beyond maxItems, or of a block no handler reads) are
		// left out of the groups.
		for (OstrelanFileGroup* g : m_groups)
		{
			g->clearItems();
			auto it = content.groups.find(g->id());
			g->setFound(it != content.groups.end());
			if (it == content.groups.end())
				continue;
			g->setProperties(std::make_unique<Properties>(*it->second.properties));
			for (auto [number, usage] : it->second.items)
			{
				auto d = byNumber.find(number);
				if (d != byNumber.end())
					g->addData(d->second, usage);
			}
		}
	}
}
