#include "host/file/OstrelanFile.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

namespace Ostrelan
{
	namespace
	{
		const char* const category = "OstrelanFile";
		const char magic[8] = {'O', 'S', 'T', 'R', 'L', 'N', 'F', '1'};

		// Host block types live in a range that plug-in block types (small numbers) do not reach.
		constexpr uint32_t imageSetBlock = 0x4F530001;
		constexpr uint32_t groupBlock = 0x4F530002;

		constexpr size_t headerSize = 16;
		constexpr size_t blockHeaderSize = 20;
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

		uint32_t checksum(const std::string& payload)
		{
			uLong crc = crc32(0L, Z_NULL, 0);
			size_t pos = 0;
			while (pos < payload.size())
			{
				uInt n = uInt(std::min<size_t>(payload.size() - pos, 1u << 30));
				crc = crc32(crc, reinterpret_cast<const Bytef*>(payload.data() + pos), n);
				pos += n;
			}
			return uint32_t(crc);
		}

		std::string propertiesText(const Properties& p)
		{
			return PropertiesIO::saveToString(p, 0, "");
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
			if (!r.ok() || n > maxCount)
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

		std::string imageSetPayload(const SharedImageSet& set)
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
				MemImage* mem = img->mem();	  // brings the CPU copy up to date with a newer GPU copy
				const size_t bytes = mem ? d.pixelCount() * d.channels * pixelTypeSize(d.pixelType) : 0;
				w.put<uint64_t>(bytes);
				if (mem)
					w.putBytes(mem->data(), bytes);
			}
			return std::move(w.bytes());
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
			if (!r.ok() || numSelected > maxCount)
			{
				error = "damaged image-set header";
				return false;
			}
			std::vector<int> selected;
			for (uint32_t i = 0; i < numSelected; ++i)
				selected.push_back(r.get<int32_t>());
			int32_t focus = r.get<int32_t>();
			if (!r.ok())
			{
				error = "damaged selection";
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
		std::ostringstream out(std::ios::binary);
		out.write(magic, sizeof(magic));
		Writer header;
		header.put<uint32_t>(version);
		header.put<uint32_t>(0);
		out.write(header.bytes().data(), std::streamsize(header.bytes().size()));

		auto writeBlock = [&](uint32_t type, uint32_t number, const std::string& payload) {
			Writer h;
			h.put<uint32_t>(type);
			h.put<uint32_t>(number);
			h.put<uint64_t>(payload.size());
			h.put<uint32_t>(checksum(payload));
			out.write(h.bytes().data(), std::streamsize(h.bytes().size()));
			out.write(payload.data(), std::streamsize(payload.size()));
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
				writeBlock(imageSetBlock, number, imageSetPayload(*set));
			else if (!written)
				return fail("no handler can store data object '" + d->name() + "'");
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

		// Write beside the target and rename, so that a failed write never destroys an existing file.
		const std::string temporary = m_fileName + ".partial";
		{
			std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
			if (!file)
				return fail("cannot open the file for writing");
			const std::string bytes = out.str();
			file.write(bytes.data(), std::streamsize(bytes.size()));
			file.close();
			if (!file)
			{
				std::remove(temporary.c_str());
				return fail("writing failed");
			}
		}
		if (std::rename(temporary.c_str(), m_fileName.c_str()) != 0)
		{
			std::remove(temporary.c_str());
			return fail("cannot replace the file");
		}
		return true;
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
		char head[headerSize];
		file.read(head, headerSize);
		if (std::memcmp(head, magic, sizeof(magic)) != 0)
			return fail("not a native data file (wrong magic text)");
		Reader hr(head + 8, 8);
		const uint32_t fileVersion = hr.get<uint32_t>();
		if (fileVersion == 0 || fileVersion > version)
			return fail("unsupported file version " + std::to_string(fileVersion));

		std::map<uint32_t, std::unique_ptr<Data>> objects;	// by number, in file order of numbers
		struct GroupContent
		{
			std::unique_ptr<Properties> properties;
			std::vector<std::pair<uint32_t, int>> items;
		};
		std::map<uint32_t, GroupContent> groups;

		uint64_t pos = headerSize;
		Progress::Task task(m_progress, 100, "Loading " + m_fileName);
		while (pos < fileSize)
		{
			if (fileSize - pos < blockHeaderSize)
				return fail("truncated block header at byte " + std::to_string(pos));
			char bh[blockHeaderSize];
			file.read(bh, blockHeaderSize);
			Reader r(bh, blockHeaderSize);
			BlockHeader h{r.get<uint32_t>(), r.get<uint32_t>(), r.get<uint64_t>(), r.get<uint32_t>()};
			pos += blockHeaderSize;
			if (h.length > fileSize - pos)
				return fail("a block is longer than the rest of the file (byte " + std::to_string(pos) + ")");

			const bool wanted = h.type == groupBlock || !metaOnly;
			if (!wanted)
			{
				file.seekg(std::streamoff(h.length), std::ios::cur);
				pos += h.length;
				continue;
			}
			std::string payload(size_t(h.length), '\0');
			file.read(payload.data(), std::streamsize(h.length));
			if (!file)
				return fail("reading failed");
			pos += h.length;
			if (checksum(payload) != h.crc)
				return fail("a block is damaged (checksum mismatch)");
			if (task.wasCanceled())
				return fail("loading was cancelled");
			task.setCurrentStep(int(100.0 * double(pos) / double(fileSize)));

			if (h.type == groupBlock)
			{
				Reader gr(payload.data(), payload.size());
				GroupContent content;
				content.properties = PropertiesIO::loadFromString(gr.getString(), 0);
				uint32_t n = gr.get<uint32_t>();
				if (!gr.ok() || !content.properties || n > maxCount)
					return fail("damaged group block");
				for (uint32_t i = 0; i < n; ++i)
				{
					uint32_t number = gr.get<uint32_t>();
					int32_t usage = gr.get<int32_t>();
					content.items.emplace_back(number, usage);
				}
				if (!gr.ok() || !gr.atEnd())
					return fail("damaged group block");
				groups[h.number] = std::move(content);
				continue;
			}
			if (h.number == 0)
				return fail("a data block has no number");
			if (h.type == imageSetBlock)
			{
				auto& object = objects[h.number];
				if (!object)
					object = std::make_unique<SharedImageSet>();
				auto set = dynamic_cast<SharedImageSet*>(object.get());
				if (!set || set->size() > 0)
					return fail("image-set block " + std::to_string(h.number) + " does not fit its data object");
				Reader ir(payload.data(), payload.size());
				std::string error;
				if (!readImageSet(ir, *set, error))
					return fail(error);
				continue;
			}
			// A plug-in block: the first handler that creates an object for it reads it.
			bool handled = false;
			for (OstrelanFilePlugin* plugin : plugins())
			{
				auto object = plugin->createData(h.type, h.number);
				if (!object)
					continue;
				if (objects.count(h.number))
					return fail("two blocks create data object " + std::to_string(h.number));
				std::istringstream in(payload, std::ios::binary);
				plugin->setBlockType(h.type);
				plugin->beginBlockRead(in);
				plugin->readData(h.number, object.get(), in);
				plugin->endBlockRead(in);
				plugin->applyFlipToEnsureConsistency(object.get());
				objects[h.number] = std::move(object);
				handled = true;
				break;
			}
			if (!handled)
				LOG_WARN(category, "Skipping block of unknown type " << h.type << " in '" << m_fileName << "'");
		}

		// The whole file was read and checked: hand out the results.
		std::map<uint32_t, Data*> byNumber;
		if (data)
		{
			int taken = 0;
			for (auto& [number, object] : objects)
			{
				if (maxItems >= 0 && taken >= maxItems)
					break;
				byNumber[number] = object.get();
				data->add(object.release());
				++taken;
			}
		}
		for (OstrelanFileGroup* g : m_groups)
		{
			g->clearItems();
			auto it = groups.find(g->id());
			g->setFound(it != groups.end());
			if (it == groups.end())
				continue;
			g->setProperties(std::make_unique<Properties>(*it->second.properties));
			for (auto [number, usage] : it->second.items)
			{
				auto d = byNumber.find(number);
				if (d != byNumber.end())
					g->addData(d->second, usage);
			}
		}
		return true;
	}
}
