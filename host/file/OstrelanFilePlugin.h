#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace Ostrelan
{
	class Data;
	class Properties;

	/// Handler of a plug-in's block kind in the native data file. The file frames every block (type,
	/// number, length, checksum) itself; a handler reads and writes only the payload.
	///
	/// Writing: for each data object the file asks every handler for `dataBlockType`; the first non-zero
	/// answer makes the file write a block of that type with `writeData` before the object's own block.
	/// Reading: a block of a type that no host block uses is offered to the handlers through `createData`;
	/// the first one that creates an object fills it with `readData`, and the file's own image-set block
	/// for the same number (if any) then adds the frames to that object.
	class OstrelanFilePlugin
	{
	public:
		virtual ~OstrelanFilePlugin() = default;

		/// A new, empty data object for a block of this type, or null when the handler does not read it.
		virtual std::unique_ptr<Data> createData(uint32_t blockType, uint32_t number) = 0;
		/// The block type this handler writes for the object, 0 when it does not handle it.
		virtual uint32_t dataBlockType(const Data* data) = 0;
		/// Reads a payload into an object made by createData.
		virtual bool readData(uint32_t number, Data* data, std::istream& in) = 0;
		/// Writes the payload for an object.
		virtual bool writeData(const Data* data, std::ostream& out) = 0;

		/// Properties that the handler wants stored beside the object's block (none by default).
		virtual void customPropertiesToSave(const Data* data, Properties& properties) const;
		/// Reads back what customPropertiesToSave stored (nothing by default).
		virtual void loadCustomProperties(Data* data, const Properties& properties);
		/// Hook to bring loaded data into the host's orientation conventions (nothing to do by default).
		virtual void applyFlipToEnsureConsistency(Data* data);

		/// Framing hooks; the file calls them around each payload it writes or reads.
		virtual void beginBlockWrite(std::ostream& out);
		virtual void endBlockWrite(std::ostream& out);
		virtual void beginBlockRead(std::istream& in);
		virtual void endBlockRead(std::istream& in);
		/// The type of the block being read or written.
		void setBlockType(uint32_t type) { m_blockType = type; }
		uint32_t blockType() const { return m_blockType; }

	private:
		uint32_t m_blockType = 0;
	};
}
