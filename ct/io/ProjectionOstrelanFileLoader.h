#pragma once

#include "ct/io/ProjectionLoader.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class OstrelanFile;
	class OstrelanFileGroup;
	class Properties;
	template <typename T>
	class TypedImage;
}

namespace Ostrelan::CT
{
	/// Takes an acquisition from group 1234 of a native data file: the projections (usage 1), the offset
	/// map (usage 2, float), the gain maps (usage 3, float, in file order), the defect mask (usage 4, 8-bit),
	/// the "Config" block and the per-frame matrices of "Matrices"/"Data"/"ModelView" and "Projection"
	/// (4 × 4 matrices under the source frame numbers "0", "1", …).
	///
	/// It appends to its frame target, never to the base's target; its two candidate formats (992 × 672 and
	/// 1480 × 60, unsigned 16-bit) are never chosen. The maps point into the data read from the file and live
	/// as long as the loader.
	class ProjectionOstrelanFileLoader : public ProjectionLoader
	{
	public:
		explicit ProjectionOstrelanFileLoader(SharedImageSet& target);
		~ProjectionOstrelanFileLoader() override;

		void setFileName(const std::string& fileName) { m_fileName = fileName; }
		const std::string& fileName() const { return m_fileName; }
		/// The set into which `load` appends frames and whose legacy geometry receives the matrices.
		void setFrameTarget(SharedImageSet* target) { m_frameTarget = target; }
		/// Progress of reading the file itself.
		void setFileProgress(Progress* progress) { m_fileProgress = progress; }

		/// Reads the file. An empty name, an unreadable file or a group without data changes nothing; a file
		/// read again replaces everything taken from the file before.
		void open();
		/// Appends the source frames 0, s, 2s, … (s = frameSkip + 1) that the mask allows, sharing the file's
		/// images, and replaces the frame target's stored matrices by those of the loaded frame numbers
		/// (the mask plays no part in the matrices). A cancel ends the frame loop; the matrices are still read.
		void load(int frameSkip) override;

		/// Whether a file was read (with data in the group).
		bool isOpen() const { return m_data != nullptr; }
		int frameCount() const { return m_frameCount; }
		TypedImage<float>* offsetMap() const { return m_offset; }
		const std::vector<TypedImage<float>*>& gainMaps() const { return m_gains; }
		TypedImage<unsigned char>* mask() const { return m_mask; }
		/// Copy of the group's "Config" block, named "Properties"; null when the file had none.
		const Properties* configuration() const { return m_configuration.get(); }

	private:
		void takeItems();
		void loadFrames(const SharedImageSet& source, int step);
		void loadMatrices(int sourceFrames, int step);

		std::string m_fileName;
		TypedImage<float>* m_offset = nullptr;
		std::vector<TypedImage<float>*> m_gains;
		TypedImage<unsigned char>* m_mask = nullptr;
		std::unique_ptr<Properties> m_configuration;
		SharedImageSet* m_frameTarget = nullptr;
		std::unique_ptr<OstrelanFileGroup> m_group;
		std::unique_ptr<DataList> m_data;
		std::unique_ptr<OstrelanFile> m_file;
		int m_frameCount = 0;
		Progress* m_fileProgress = nullptr;
	};
}
